// The file manager's open windows, from its OpenWindowsWithLocations property
// on the session bus. The tick reads a snapshot kept up to date by signals and
// asynchronous calls, so it never waits on the bus. Every call goes to the
// owner's unique name and without auto-start: the well-known name is
// activatable, and watching must never start the file manager.
#include "platform/qt/dbus_shell_windows.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusServiceWatcher>
#include <QtDBus/QDBusVariant>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "platform/qt/filemanager_bus.h"
#include "platform/utf8.h"

namespace platform::qt {

namespace {

using namespace filemanager;

constexpr qint64 kWindowCheckMs = 1000;
constexpr int kCallTimeoutMs = 10000;

struct WindowEntry {
  QString path;
  QStringList locations;
};
using WindowList = std::vector<WindowEntry>;

// The location of one tab, fixed when the snapshot was taken.
class Tab final : public ShellWindow {
 public:
  explicit Tab(std::string location) : location_(std::move(location)) {}
  // The location already names the new folder while it loads.
  bool Busy() override { return false; }
  std::string LocationURL() override { return location_; }

 private:
  std::string location_;
};

// a{sas} in the order it came on the wire; anything else is ignored.
std::optional<WindowList> ParseWindows(const QVariant& value) {
  if (value.userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
  const QDBusArgument arg = value.value<QDBusArgument>();
  if (arg.currentSignature() != QLatin1String("a{sas}")) return std::nullopt;
  WindowList windows;
  arg.beginMap();
  while (!arg.atEnd()) {
    WindowEntry entry;
    arg.beginMapEntry();
    arg >> entry.path >> entry.locations;
    arg.endMapEntry();
    windows.push_back(std::move(entry));
  }
  arg.endMap();
  return windows;
}

bool IsObjectPath(const QString& path) {
  if (path == QLatin1String("/")) return true;
  if (!path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/'))) return false;
  QChar previous;
  for (const QChar c : path) {
    const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                    (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                    (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
                    (c == QLatin1Char('/') && previous != QLatin1Char('/'));
    if (!ok) return false;
    previous = c;
  }
  return true;
}

// A window object exports an interface of its own (GTK's window objects carry
// org.gtk.Actions). A path the connection no longer serves answers with an
// error, or, where objects remain below it, with bare child nodes and at most
// the bus's standard interfaces.
bool ExportsOwnInterface(const QString& xml) {
  for (const QString& quoted : {QStringLiteral("<interface name=\""), QStringLiteral("<interface name='")}) {
    qsizetype at = 0;
    while ((at = xml.indexOf(quoted, at)) >= 0) {
      at += quoted.size();
      if (!xml.mid(at).startsWith(QLatin1String("org.freedesktop.DBus."))) return true;
    }
  }
  return false;
}

enum class Liveness { Alive, Gone, Unknown };

Liveness JudgeIntrospection(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ErrorMessage) {
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
        name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
        name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface"))
      return Liveness::Gone;
    return Liveness::Unknown;  // a timeout or a busy peer says nothing about the window
  }
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return Liveness::Unknown;
  return ExportsOwnInterface(reply.arguments().at(0).toString()) ? Liveness::Alive : Liveness::Gone;
}

class DBusShellWindows final : public QObject, public ShellWindows {
  Q_OBJECT

 public:
  explicit DBusShellWindows(const QDBusConnection& bus)
      : bus_(bus), watcher_(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange) {
    connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { SetOwner(newOwner); });
    bus_.connect(QString(), kPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                 SLOT(OnPropertiesChanged(QDBusMessage)));
    AskOwner();
  }

  std::int32_t Count() override {
    // Count is read once per tick: the pace of the window check.
    StartWindowCheck();
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(snapshot_.size(), kMax));
  }

  std::vector<std::shared_ptr<ShellWindow>> Items() override { return snapshot_; }

 private slots:
  void OnPropertiesChanged(const QDBusMessage& message) {
    // Only the owner of the name speaks for the file manager.
    if (owner_.isEmpty() || message.service() != owner_) return;
    if (message.signature() != QLatin1String("sa{sv}as")) return;
    const QList<QVariant> args = message.arguments();
    if (args.at(0).toString() != kInterface) return;
    const QVariantMap changed = qdbus_cast<QVariantMap>(args.at(1));
    const QStringList invalidated = qdbus_cast<QStringList>(args.at(2));
    if (const auto it = changed.constFind(kProperty); it != changed.constEnd()) {
      if (auto windows = ParseWindows(*it)) SetWindows(std::move(*windows));
    } else if (invalidated.contains(kProperty)) {
      AskWindows();
    }
  }

 private:
  QDBusMessage Call(const QString& service, const QString& path, const QString& interface,
                    const QString& method) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setAutoStartService(false);
    return message;
  }

  template <class Handler>
  void Send(const QDBusMessage& message, Handler handler) {
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(message, kCallTimeoutMs), this);
    const quint64 generation = generation_;
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, generation, handler](QDBusPendingCallWatcher* call) {
              call->deleteLater();
              // Answers meant for an earlier owner are stale.
              if (generation == generation_) handler(call->reply());
            });
  }

  void AskOwner() {
    QDBusMessage message =
        Call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
             QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    message << kService;
    Send(message, [this](const QDBusMessage& reply) {
      if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String("s"))
        SetOwner(reply.arguments().at(0).toString());
    });
  }

  void SetOwner(const QString& owner) {
    ++generation_;
    owner_ = owner;
    latest_.clear();
    alive_.clear();
    asking_.clear();
    Rebuild();
    if (!owner_.isEmpty()) AskWindows();
  }

  void AskWindows() {
    QDBusMessage message = Call(owner_, kPath, kProperties, QStringLiteral("Get"));
    message << kInterface << kProperty;
    Send(message, [this](const QDBusMessage& reply) {
      if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("v")) return;
      if (auto windows = ParseWindows(reply.arguments().at(0).value<QDBusVariant>().variant()))
        SetWindows(std::move(*windows));
    });
  }

  // A window counts only once its object has answered as alive: some file
  // managers keep closed windows in the list. Windows not yet confirmed are
  // asked at once, so a new window waits one round trip, not a second.
  void SetWindows(WindowList windows) {
    latest_ = std::move(windows);
    std::set<QString> announced;
    for (const WindowEntry& window : latest_) announced.insert(window.path);
    // A path that left the list and comes back is a new window.
    std::erase_if(alive_, [&](const QString& path) { return announced.count(path) == 0; });
    for (const QString& path : announced)
      if (alive_.count(path) == 0) CheckWindow(path);
    Rebuild();
  }

  // Asks every announced window again, so that windows closed since they
  // were confirmed drop out, and windows that answered gone may come back.
  void StartWindowCheck() {
    if (owner_.isEmpty()) return;
    // Once a second is soon enough for a closed window to drop out, and
    // spares the file manager ten calls a second per window.
    if (lastCheck_.isValid() && lastCheck_.elapsed() < kWindowCheckMs) return;
    lastCheck_.start();
    for (const WindowEntry& window : latest_) CheckWindow(window.path);
  }

  void CheckWindow(const QString& path) {
    if (!IsObjectPath(path) || !asking_.insert(path).second) return;
    Send(Call(owner_, path, kIntrospectable, QStringLiteral("Introspect")),
         [this, path](const QDBusMessage& reply) {
           asking_.erase(path);
           const Liveness liveness = JudgeIntrospection(reply);
           if (liveness == Liveness::Unknown) return;  // stays as it was
           bool changed = false;
           if (liveness == Liveness::Gone) {
             changed = alive_.erase(path) > 0;
           } else if (std::any_of(latest_.begin(), latest_.end(),
                                  [&](const WindowEntry& w) { return w.path == path; })) {
             changed = alive_.insert(path).second;
           }
           if (changed) Rebuild();
         });
  }

  void Rebuild() {
    std::vector<std::shared_ptr<ShellWindow>> tabs;
    for (const WindowEntry& window : latest_) {
      if (alive_.count(window.path) == 0) continue;
      for (const QString& location : window.locations)
        tabs.push_back(std::make_shared<Tab>(location.toUtf8().toStdString()));
    }
    snapshot_ = std::move(tabs);
  }

  QDBusConnection bus_;
  QDBusServiceWatcher watcher_;
  QString owner_;             // unique name of the file manager, empty when none
  quint64 generation_ = 0;    // counts owners, to drop stale answers
  WindowList latest_;         // as the file manager last announced it
  std::set<QString> alive_;   // announced windows whose objects answered as alive
  std::set<QString> asking_;  // windows whose check is still unanswered
  QElapsedTimer lastCheck_;
  std::vector<std::shared_ptr<ShellWindow>> snapshot_;
};

}  // namespace

ShellWindowsFactory DBusShellWindowsFactory() {
  return []() -> std::unique_ptr<ShellWindows> {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      // The one word the user gets: the monitor runs on without a watch.
      // A bus that closes the connection at its greeting leaves only libdbus'
      // long text about a missing reply.
      const QDBusError error = bus.lastError();
      QString why = error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout
                        ? QStringLiteral("the bus refused the connection or did not answer")
                        : error.message().simplified();
      if (why.isEmpty()) why = QStringLiteral("no connection");
      std::fprintf(
          stderr,
          "velmorix: cannot reach the session bus (%s); folders shown in the file manager are not watched\n",
          DisplayText(why.toStdString()).c_str());
      return nullptr;
    }
    return std::make_unique<DBusShellWindows>(bus);
  };
}

}  // namespace platform::qt

#include "dbus_shell_windows.moc"
