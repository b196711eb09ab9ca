#pragma once

// Methods every page may call on its own window and on the desktop:
//   WindowName() -> string            the calling window's name
//   WindowMinimise(), WindowToggleMaximise(), WindowIsMaximised() -> bool
//   WindowGetSize() -> {width, height}, WindowSetSize(width, height)
//   WindowGetPosition() -> {x, y}, WindowSetPosition(x, y), WindowCentre()
//   WindowSetZoom(level)              page zoom, 1 = 100 %
//   WindowClose()                     closes as the user would (the closing hook decides)
//   WindowStartDrag()                 moves the window with the pointer; call it on the
//                                     primary-button press in the page's drag region
//   ClipboardSetText(text), ClipboardGetText() -> string
//   SystemInformation() -> {id, name, branding}   the operating system, from os-release
//   ApplicationQuit()                 quits the program
// and sends the calling window's page "nbr:window-maximised", "nbr:window-unmaximised",
// "nbr:window-focus" and "nbr:window-blur" (without data).

#include <memory>

#include "shell/bindings.h"

namespace nbr::shell {

class Application;

void bindShellMethods(Application& app);
// Same, into any method table; the methods reach the program's windows through `app` while it
// lives and fail once it is gone.
void bindShellMethods(Bindings& bindings, std::weak_ptr<Application> app);

}  // namespace nbr::shell
