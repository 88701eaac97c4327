#pragma once
// Operating-system pieces of the host, one implementation file per platform (platform_linux.cpp here).
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "core/commands.hpp"
#include "core/share_bar.hpp"

class QWidget;

namespace tagarel::platform {

// Empty when the desktop's display can be reached; otherwise why not (checked before the toolkit starts, which
// would abort without a word of ours).
std::string displayProblem();
// Top-level windows of the desktop, for hide_share_bar; nullptr when the window system cannot be reached.
std::unique_ptr<WindowSystem> openWindowSystem();
// Border colour of the main window; ignored where the system has no such attribute.
void setBorderColour(QWidget* window);
// The process that owns the web view's own windows.
uint32_t browserProcessId();
// The per-user protected storage of the secrets; it never falls back to a file in the clear.
std::unique_ptr<SecretStore> makeSecretStore(const QString& service);
// Ends the event loop normally when the session asks the process to stop (SIGTERM, SIGINT, SIGHUP on Linux), so
// the web view's profile writes its storage out instead of losing the page's last saves.
void quitOnTerminationRequest();

}  // namespace tagarel::platform
