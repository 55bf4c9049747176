#pragma once

#include "EngineBackend.h"

#include <string>
#include <vector>

// Loading of the SIP stack's module (libkalto_sip_engine.so). Kept out of the program's link so
// that pjproject, libsrtp and OpenSSL load with the first engine, after the first window is shown.
namespace kalto::engine_module {

// Where the module is looked for, in this order: beside the running program, the build's own
// output directory (so that tests run from the build tree find it) and the installed library
// directory. Fixed when the program is built: never taken from the environment.
std::vector<std::string> candidatePaths();

// Opens the first of `paths` that loads (now and local to the module: its libraries' symbols stay
// out of the global scope) and returns its factory. Throws std::runtime_error naming every path
// tried with the loader's reason.
CreateEngineBackend loadFrom(const std::vector<std::string>& paths);

// The factory of the process's module: loaded by the first call, from candidatePaths(), and never
// unloaded (the stack is a process-wide singleton). A failed load is tried again by the next call.
// Safe from any thread.
CreateEngineBackend factory();

} // namespace kalto::engine_module
