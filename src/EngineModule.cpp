#include "EngineModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kalto::engine_module {

namespace {

const char kModuleFile[] = KALTO_ENGINE_MODULE_FILE;

std::string directoryOfProgram() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return {};
    const std::string program(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// "path: reason". The loader's reason usually names the path already, but not when a library
// the module needs is what failed.
std::string loaderFailure(const std::string& path) {
    const char* text = ::dlerror();
    const std::string reason = text ? text : "erro desconhecido";
    return reason.rfind(path + ":", 0) == 0 ? reason : path + ": " + reason;
}

} // namespace

std::vector<std::string> candidatePaths() {
    std::vector<std::string> paths;
    const std::string programDir = directoryOfProgram();
    if (!programDir.empty())
        paths.push_back(programDir + "/" + kModuleFile);
    for (const char* dir : {KALTO_ENGINE_MODULE_BUILD_DIR, KALTO_ENGINE_MODULE_INSTALL_DIR}) {
        const std::string path = std::string(dir) + "/" + kModuleFile;
        if (std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    }
    return paths;
}

CreateEngineBackend loadFrom(const std::vector<std::string>& paths) {
    std::string reasons;
    for (const std::string& path : paths) {
        // Only absolute paths: a bare name would send the loader through its search path.
        if (path.empty() || path.front() != '/') {
            reasons += "\n  " + path + ": caminho não absoluto";
            continue;
        }
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            reasons += "\n  " + loaderFailure(path);
            continue;
        }
        if (void* entry = ::dlsym(module, kCreateEngineBackendSymbol))
            return reinterpret_cast<CreateEngineBackend>(entry);
        reasons += "\n  " + loaderFailure(path);
        ::dlclose(module);
    }
    throw std::runtime_error("Não foi possível carregar o módulo SIP " + std::string(kModuleFile) +
                             "; tentados:" + reasons);
}

CreateEngineBackend factory() {
    // A static's initialiser runs once even when threads race; one that throws is run again.
    static const CreateEngineBackend create = loadFrom(candidatePaths());
    return create;
}

} // namespace kalto::engine_module
