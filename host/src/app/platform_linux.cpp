// Linux: X11 (through xcb, whose errors come back per request) and the Secret Service through QtKeychain.
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <qt6keychain/keychain.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/platform.hpp"

namespace tagarel::platform {

namespace {

// Lists and hides X11 windows over the connection it is given, which it owns and closes. Each
// query sends a request and waits for its reply. The null error pointer makes a failed request
// return a null reply, so a window that vanishes during the listing keeps the default fields
// instead of ending the listing.
class XcbWindows final : public WindowSystem {
 public:
  // The connection must already be known to work, as the setup is read here without a check;
  // openWindowSystem() tests it first.
  explicit XcbWindows(xcb_connection_t* c) : c_(c) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    pidAtom_ = atom("_NET_WM_PID");
    nameAtom_ = atom("_NET_WM_NAME");
    utf8Atom_ = atom("UTF8_STRING");
    clientListAtom_ = atom("_NET_CLIENT_LIST");
  }
  ~XcbWindows() override { xcb_disconnect(c_); }

  std::vector<WindowInfo> topLevelWindows() override {
    // The root's children (override-redirect notices live there) plus the window manager's client list (managed
    // windows sit inside frames under a reparenting manager).
    std::vector<xcb_window_t> ids;
    if (auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr)) {
      const auto* kids = xcb_query_tree_children(tree);
      ids.assign(kids, kids + xcb_query_tree_children_length(tree));
      free(tree);
    }
    // A managed window without a frame is both a child of the root and in the client list, so ids
    // already present are skipped.
    for (uint32_t w : property32(root_, clientListAtom_, XCB_ATOM_WINDOW))
      if (std::find(ids.begin(), ids.end(), w) == ids.end()) ids.push_back(w);

    std::vector<WindowInfo> out;
    out.reserve(ids.size());
    for (const xcb_window_t id : ids) {
      WindowInfo w;
      w.id = id;
      const auto pid = property32(id, pidAtom_, XCB_ATOM_CARDINAL);
      // Pid 0 stands for a window that does not declare its process.
      w.pid = pid.empty() ? 0 : pid[0];
      if (auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id), nullptr)) {
        // Viewable means that the window and all its ancestors are mapped, so a mapped window
        // inside an unmapped frame does not count as visible.
        w.visible = a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
      }
      if (auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, id), nullptr)) {
        // X reports the height without the border, which is added at top and bottom: 40 with a
        // border of 1 gives 42.
        w.height = g->height + 2 * g->border_width;
        free(g);
      }
      w.title = text(id, nameAtom_, utf8Atom_);
      if (w.title.empty()) w.title = text(id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
      out.push_back(std::move(w));
    }
    return out;
  }

  void hide(uint64_t id) override {
    xcb_unmap_window(c_, static_cast<xcb_window_t>(id));
    // Requests wait in xcb's buffer, and no reply is awaited here that would push this one out, so
    // without the flush the window could stay on screen.
    xcb_flush(c_);
  }

  void sleep(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }

 private:
  // The 1 asks only for an atom that already exists. If there is none, or the request fails, the
  // result is XCB_ATOM_NONE, for which property32() and text() return empty without asking the
  // server.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
  }
  // Reads at most 4096 values, as the length is requested in units of four bytes. A missing
  // property, one of another type and a vanished window all give an empty list.
  std::vector<uint32_t> property32(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    std::vector<uint32_t> out;
    if (prop == XCB_ATOM_NONE) return out;
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 4096), nullptr);
    if (r && r->format == 32) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      // The length comes back in bytes: three window ids are 12 bytes, hence 3 values.
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return out;
  }
  std::string text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    std::string out;
    if (prop == XCB_ATOM_NONE) return out;
    // 511 UTF-16 units fit in 2044 bytes of UTF-8; the core cuts the decoded title to that length.
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 2048 / 4), nullptr);
    if (r && r->format == 8)
      out.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    free(r);
    return out;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_atom_t pidAtom_, nameAtom_, utf8Atom_, clientListAtom_;
};

// Reads the message out of the job, so it must be called while the job still exists, as the
// finished handlers do.
QString keychainError(const QKeychain::Job* job) {
  return QStringLiteral("armazenamento protegido do sistema indisponível (%1)").arg(job->errorString());
}

// Each operation starts a job and returns; the answer comes later through done. The handlers
// capture done and not the store, so they do not depend on the store still existing.
class KeychainStore final : public SecretStore {
 public:
  explicit KeychainStore(QString service) : service_(std::move(service)) {}

  // Three results: a value with an empty error, no value with an empty error when the key has no
  // entry, and no value with a message when the storage failed.
  void get(const std::string& key, std::function<void(std::optional<std::string>, std::string)> done) override {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    prepare(job, key);
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* j) {
      auto* read = static_cast<QKeychain::ReadPasswordJob*>(j);
      if (j->error() == QKeychain::NoError) return done(read->textData().toStdString(), {});
      if (j->error() == QKeychain::EntryNotFound) return done(std::nullopt, {});
      done(std::nullopt, keychainError(j).toStdString());
    });
    job->start();
  }

  void set(const std::string& key, const std::string& value, std::function<void(std::string)> done) override {
    auto* job = new QKeychain::WritePasswordJob(service_);
    prepare(job, key);
    job->setTextData(QString::fromStdString(value));
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* j) {
      done(j->error() == QKeychain::NoError ? std::string() : keychainError(j).toStdString());
    });
    job->start();
  }

  void remove(const std::string& key, std::function<void(std::string)> done) override {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    prepare(job, key);
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* j) {
      // An entry that was not there counts as removed, so removing twice succeeds.
      const bool gone = j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound;
      done(gone ? std::string() : keychainError(j).toStdString());
    });
    job->start();
  }

 private:
  void prepare(QKeychain::Job* job, const std::string& key) {
    // The job deletes itself after it finishes, which is why no caller keeps or frees it.
    job->setAutoDelete(true);
    job->setInsecureFallback(false);  // never a plain-text file when no secret store runs
    job->setKey(QString::fromStdString(key));
  }
  QString service_;
};

}  // namespace

// Tries a connection and closes it at once. An empty string means that the display opened;
// otherwise the text is the reason to show.
std::string displayProblem() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return "nenhuma tela gráfica disponível (DISPLAY não definido)";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect() reports failure through the connection's error state rather than by a null
  // pointer, and even a failed connection has to be released with xcb_disconnect().
  const bool bad = !c || xcb_connection_has_error(c);
  if (c) xcb_disconnect(c);
  return bad ? std::string("não consegui abrir a tela ") + display : std::string();
}

// Returns null when the display cannot be opened. On success the connection passes to XcbWindows,
// which disconnects it.
std::unique_ptr<WindowSystem> openWindowSystem() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  return std::make_unique<XcbWindows>(c);
}

void setBorderColour(QWidget*) {}  // X11 has no border-colour attribute for an undecorated window

uint32_t browserProcessId() { return static_cast<uint32_t>(::getpid()); }  // Qt WebEngine's browser is this process

std::unique_ptr<SecretStore> makeSecretStore(const QString& service) {
  return std::make_unique<KeychainStore>(service);
}

namespace {
// Kept at namespace scope because a signal handler receives nothing but the signal number. The
// handler writes to end 1 and the notifier reads from end 0.
int signalPipe[2] = {-1, -1};
void onTerminationSignal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);  // only async-signal-safe work here
}
}  // namespace

// Turns a signal into an event on the Qt loop, where exiting normally is possible. The application
// object must exist, since it becomes the notifier's parent. If the socket pair cannot be made,
// the signals keep their previous handling.
void quitOnTerminationRequest() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char c;
    // Takes the byte out, as the notifier would keep firing while it is unread.
    [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
    QCoreApplication::exit(0);  // quit() would ask the window first, and it only hides to the tray
  });
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Installed last, so the handler cannot run before the socket pair it writes to is open.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace tagarel::platform
