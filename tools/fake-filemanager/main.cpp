// A stand-in desktop file manager for tests and the demonstration. It owns
// org.freedesktop.FileManager1 on a bus, publishes OpenWindowsWithLocations
// and changes it on commands read from stdin, one per line:
//   set WINDOWPATH URI...   open or change a window (its tabs, in order)
//   remove WINDOWPATH       close a window
//   forget WINDOWPATH       close a window but keep it in the property,
//                           as some file managers do until the next change
//   begin / commit          gather the changes in between into one signal
//   own                     take the name (after starting --unowned)
//   disown                  release the name and stay on the bus
//   hold                    keep every later Get reply back ("held Get")
//   release                 send the replies kept back, and answer again
//   answer KIND             how a closed window answers Introspect from now
//                           on: object (the error UnknownObject, the
//                           default), method (UnknownMethod), interface
//                           (UnknownInterface), standard (a reply with the
//                           bus's standard interfaces and a child node only)
//                           or failed (the error Failed, which says nothing)
//   quote single|double     the quotes of an open window's interface name
//   ping                    nothing but the acknowledgement
//   quit                    release the name and end
// A URI written '' is the empty location. Each command is acknowledged with
// "ok ..." (or "error ...") on stdout once its signal is sent; an Introspect
// of a closed window prints "gone WINDOWPATH".
//
// Usage: velmorix-fake-filemanager [--bus ADDRESS] [--unowned] [--say-checks]
// --unowned starts without the name: its signals are those of a bystander.
// --say-checks also prints "alive WINDOWPATH" for each Introspect of an open
// window, so that a test can see the monitor's checks come and go.
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaType>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/qt/filemanager_bus.h"

namespace {

using namespace platform::qt::filemanager;

const QString kWindowInterface = QStringLiteral("org.velmorix.FakeFileManager.Window");

struct Window {
  QString path;
  QStringList locations;
  bool alive = true;
};

// The property's value in window order; a{sas} on the wire, order kept.
struct WindowList {
  std::vector<std::pair<QString, QStringList>> entries;
};

}  // namespace

Q_DECLARE_METATYPE(WindowList)

namespace {

QDBusArgument& operator<<(QDBusArgument& arg, const WindowList& list) {
  arg.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QStringList>());
  for (const auto& [path, locations] : list.entries) {
    arg.beginMapEntry();
    arg << path << locations;
    arg.endMapEntry();
  }
  arg.endMap();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, WindowList& list) {
  list.entries.clear();
  arg.beginMap();
  while (!arg.atEnd()) {
    std::pair<QString, QStringList> entry;
    arg.beginMapEntry();
    arg >> entry.first >> entry.second;
    arg.endMapEntry();
    list.entries.push_back(std::move(entry));
  }
  arg.endMap();
  return arg;
}

void Say(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class FileManager final : public QDBusVirtualObject {
 public:
  FileManager(QDBusConnection bus, bool sayChecks) : bus_(std::move(bus)), sayChecks_(sayChecks) {}

  bool Own() {
    return bus_.interface()->registerService(kService, QDBusConnectionInterface::DontQueueService,
                                             QDBusConnectionInterface::DontAllowReplacement);
  }

  QString introspect(const QString& path) const override {
    if (path == kPath)
      return QStringLiteral(
                 "<interface name=\"%1\"><property name=\"%2\" type=\"a{sas}\" access=\"read\"/></interface>")
          .arg(kInterface, kProperty);
    if (const Window* w = Find(path); w && w->alive)
      return single_ ? QStringLiteral("<interface name='%1'/>").arg(kWindowInterface)
                     : QStringLiteral("<interface name=\"%1\"/>").arg(kWindowInterface);
    return {};
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString path = message.path();
    if (path == kPath && message.interface() == kProperties) return Properties(message, connection);
    if (message.interface() == kIntrospectable && message.member() == QLatin1String("Introspect")) {
      const Window* w = Find(path);
      if (path == kPath || (w && w->alive)) {
        if (w && sayChecks_) Say(QStringLiteral("alive ") + path);
        connection.send(message.createReply(
            QStringLiteral(
                "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>%1</node>\n")
                .arg(introspect(path))));
        return true;
      }
      if (w) Say(QStringLiteral("gone ") + path);
      if (w && closedAnswer_ == QLatin1String("standard")) {
        connection.send(message.createReply(QStringLiteral(
            "<node><interface name=\"org.freedesktop.DBus.Introspectable\"><method name=\"Introspect\">"
            "<arg name=\"xml_data\" type=\"s\" direction=\"out\"/></method></interface>"
            "<interface name='org.freedesktop.DBus.Peer'><method name=\"Ping\"/></interface>"
            "<interface name=\"org.freedesktop.DBus.Properties\"/><node name=\"tab\"/></node>\n")));
        return true;
      }
      if (w && closedAnswer_ != QLatin1String("object")) {
        const QString error = closedAnswer_ == QLatin1String("method") ? QStringLiteral("UnknownMethod")
                              : closedAnswer_ == QLatin1String("interface")
                                  ? QStringLiteral("UnknownInterface")
                                  : QStringLiteral("Failed");
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.") + error,
                                                 QStringLiteral("closed window")));
        return true;
      }
    }
    connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                             QStringLiteral("No such object path '%1'").arg(path)));
    return true;
  }

  // One command line; gives the acknowledgement.
  QString Command(const QStringList& words) {
    const QString verb = words.value(0);
    if (verb == QLatin1String("set") && words.size() >= 2) {
      QStringList locations = words.mid(2);
      for (QString& l : locations)
        if (l == QLatin1String("''")) l.clear();
      Window* w = Find(words[1]);
      if (!w) {
        windows_.push_back(Window{words[1], {}, true});
        w = &windows_.back();
      }
      w->locations = locations;
      w->alive = true;
      Changed();
    } else if (verb == QLatin1String("remove") && words.size() == 2) {
      std::erase_if(windows_, [&](const Window& w) { return w.path == words[1]; });
      Changed();
    } else if (verb == QLatin1String("forget") && words.size() == 2) {
      if (Window* w = Find(words[1])) w->alive = false;
    } else if (verb == QLatin1String("begin") && words.size() == 1) {
      batching_ = true;
    } else if (verb == QLatin1String("commit") && words.size() == 1) {
      batching_ = false;
      Changed();
    } else if (verb == QLatin1String("own") && words.size() == 1) {
      if (!Own()) return QStringLiteral("error cannot own ") + kService;
    } else if (verb == QLatin1String("disown") && words.size() == 1) {
      bus_.interface()->unregisterService(kService);
    } else if (verb == QLatin1String("hold") && words.size() == 1) {
      holding_ = true;
    } else if (verb == QLatin1String("release") && words.size() == 1) {
      holding_ = false;
      for (const QDBusMessage& reply : held_) bus_.send(reply);
      held_.clear();
    } else if (verb == QLatin1String("answer") && words.size() == 2 &&
               QStringList{"object", "method", "interface", "standard", "failed"}.contains(words[1])) {
      closedAnswer_ = words[1];
    } else if (verb == QLatin1String("quote") && words.size() == 2 &&
               (words[1] == QLatin1String("single") || words[1] == QLatin1String("double"))) {
      single_ = words[1] == QLatin1String("single");
    } else if (verb == QLatin1String("ping") && words.size() == 1) {
    } else if (verb == QLatin1String("quit") && words.size() == 1) {
      QCoreApplication::exit(0);
    } else {
      return QStringLiteral("error ") + words.join(QLatin1Char(' '));
    }
    return QStringLiteral("ok ") + words.join(QLatin1Char(' '));
  }

 private:
  const Window* Find(const QString& path) const {
    for (const Window& w : windows_)
      if (w.path == path) return &w;
    return nullptr;
  }
  Window* Find(const QString& path) { return const_cast<Window*>(std::as_const(*this).Find(path)); }

  QVariant Value() const {
    WindowList list;
    for (const Window& w : windows_) list.entries.emplace_back(w.path, w.locations);
    return QVariant::fromValue(list);
  }

  bool Properties(const QDBusMessage& message, const QDBusConnection& connection) {
    const QList<QVariant> args = message.arguments();
    const QString member = message.member();
    if (member == QLatin1String("Get") && args.size() == 2 && args[0].toString() == kInterface &&
        args[1].toString() == kProperty) {
      // A reply kept back still carries the list as it was when asked.
      const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusVariant(Value())));
      if (holding_) {
        held_.push_back(reply);
        Say(QStringLiteral("held Get"));
      } else {
        connection.send(reply);
      }
    } else if (member == QLatin1String("GetAll") && args.size() == 1 && args[0].toString() == kInterface) {
      connection.send(message.createReply(QVariantMap{{kProperty, Value()}}));
    } else {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                               QStringLiteral("No such property")));
    }
    return true;
  }

  void Changed() {
    if (batching_) return;
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kProperties, QStringLiteral("PropertiesChanged"));
    signal << kInterface << QVariantMap{{kProperty, Value()}} << QStringList();
    bus_.send(signal);
  }

  QDBusConnection bus_;
  std::vector<Window> windows_;
  bool batching_ = false;
  bool sayChecks_ = false;
  bool holding_ = false;
  std::vector<QDBusMessage> held_;  // Get replies kept back
  QString closedAnswer_ = QStringLiteral("object");
  bool single_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qDBusRegisterMetaType<WindowList>();

  QString address;
  bool unowned = false;
  bool sayChecks = false;
  const QStringList args = app.arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--bus") && i + 1 < args.size()) {
      address = args[++i];
    } else if (args[i] == QLatin1String("--unowned")) {
      unowned = true;
    } else if (args[i] == QLatin1String("--say-checks")) {
      sayChecks = true;
    } else {
      std::fprintf(stderr, "usage: %s [--bus ADDRESS] [--unowned] [--say-checks]\n", argv[0]);
      return 2;
    }
  }

  QDBusConnection bus = address.isEmpty()
                            ? QDBusConnection::sessionBus()
                            : QDBusConnection::connectToBus(address, QStringLiteral("filemanager"));
  if (!bus.isConnected()) {
    std::fprintf(stderr, "cannot connect to the bus: %s\n", bus.lastError().message().toUtf8().constData());
    return 1;
  }

  FileManager manager(bus, sayChecks);
  if (!bus.registerVirtualObject(QStringLiteral("/"), &manager, QDBusConnection::SubPath)) {
    std::fprintf(stderr, "cannot export the objects\n");
    return 1;
  }
  if (!unowned && !manager.Own()) {
    std::fprintf(stderr, "cannot own %s\n", kService.toUtf8().constData());
    return 1;
  }
  Say(QStringLiteral("ready ") + bus.baseService());

  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {  // the driver went away: end as by quit
      input.setEnabled(false);
      QCoreApplication::exit(0);
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const QString line = QString::fromUtf8(pending.data(), static_cast<qsizetype>(end));
      pending.erase(0, end + 1);
      const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      if (!words.isEmpty()) Say(manager.Command(words));
    }
  });

  const int status = app.exec();
  bus.interface()->unregisterService(kService);
  bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
  return status;
}
