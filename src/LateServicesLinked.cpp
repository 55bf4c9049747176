// The services linked into the program itself, for the tests that drive the whole window in one
// executable; the program loads them as a module instead (LateServicesLoader.cpp).

#include "LateServices.h"

extern "C" const kalto::linux_app::LateServices* kalto_late_services();

namespace kalto::linux_app {

const LateServices& lateServices() {
    return *kalto_late_services();
}

} // namespace kalto::linux_app
