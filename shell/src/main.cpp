#include "app/run.h"

int main(int argc, char** argv) { return norla::app::run({}, argc, argv); }
