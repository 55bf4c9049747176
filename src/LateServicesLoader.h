#pragma once

#include <QString>

namespace kalto::linux_app {

// The path of the program's second module when it is installed where the loader looks for it;
// otherwise a null string, and `searched` says where it was looked for. Only checks the file:
// loading it waits until after the first frame.
QString lateServicesModule(QString* searched);

} // namespace kalto::linux_app
