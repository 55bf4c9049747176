#pragma once

namespace kalto::linux_app {

// Makes Qt's own texts (the buttons and labels of its dialogs: file choosers, questions, input
// boxes) Brazilian Portuguese, as the rest of the program. Only Qt's base catalogue: the chat
// socket reads the refusals in Qt WebSockets' errors in their original words. Call once the
// application object exists, before any dialog; false when the catalogue is not installed.
bool installQtTranslations();

} // namespace kalto::linux_app
