#pragma once

namespace norla::platform::gtk {

// Injected at document start into the top frame: defines window.__NORLA_IPC__
// (invoke, listen), the emit and ask entries the shell calls, the link-click
// opener and the window drag region.
extern const char* const kBridgeScript;

}  // namespace norla::platform::gtk
