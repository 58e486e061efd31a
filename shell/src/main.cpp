#include "app/run.h"

int main() { return norla::app::run(); }
