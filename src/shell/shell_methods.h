#pragma once

// Methods every page may call on its own window and on the desktop:
//   WindowName() -> string            the calling window's name
//   WindowMinimise(), WindowToggleMaximise(), WindowIsMaximised() -> bool
//   WindowClose()                     closes as the user would (the closing hook decides)
//   WindowStartDrag()                 moves the window with the pointer; call it on the
//                                     primary-button press in the page's drag region
//   ClipboardSetText(text), ClipboardGetText() -> string
//   AppQuit()                         quits the program

namespace nbr::shell {

class Application;

void bindShellMethods(Application& app);

}  // namespace nbr::shell
