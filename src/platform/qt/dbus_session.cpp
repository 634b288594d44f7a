// The session's one monitor: the owner of the monitor's name on the session
// bus. A later start finds the name taken and calls HandOver instead of
// running beside it.
#include "platform/qt/dbus_session.h"

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusContext>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/qt/monitor_bus.h"
#include "platform/runtime.h"
#include "platform/utf8.h"

namespace platform::qt {

namespace {

using namespace monitorbus;

// Bounds each call of a start: a bus or a monitor that does not answer in
// this time is not waited for any longer.
constexpr int kCallTimeoutMs = 5000;
// The bus's own answer about a peer is quick or not at all.
constexpr int kAskBusTimeoutMs = 1000;
// A monitor that ends between our RequestName and the end of our call frees
// the name: take it then, a few times at most.
constexpr int kAttempts = 3;

// RequestName's flag and answers.
constexpr uint kDoNotQueue = 4;
constexpr uint kPrimaryOwner = 1;
constexpr uint kExists = 3;
constexpr uint kAlreadyOwner = 4;

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");

QDBusMessage AskBus(const QString& method, const QList<QVariant>& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, method);
  message.setArguments(arguments);
  return message;
}

void Say(const QString& line) { Warn(DisplayText(line.toStdString())); }

// " (process N)" for the owner of the name, or nothing where the bus does not say.
QString OwnerProcess(QDBusConnection& bus) {
  const QDBusMessage reply = bus.call(AskBus(QStringLiteral("GetConnectionUnixProcessID"), {kService}),
                                      QDBus::Block, kAskBusTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("u")) return {};
  return QStringLiteral(" (process %1)").arg(reply.arguments().at(0).toUInt());
}

// Whether the name has an owner; where the bus does not say, it has.
bool StillOwned(QDBusConnection& bus) {
  const QDBusMessage reply =
      bus.call(AskBus(QStringLiteral("NameHasOwner"), {kService}), QDBus::Block, kAskBusTimeoutMs);
  return reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("b") ||
         reply.arguments().at(0).toBool();
}

// The exported object of the session's monitor; its interface is kInterface.
class Owner final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.velmorix.Monitor")

 public:
  Owner(const QDBusConnection& bus, HandOverHandler handler, QObject* parent)
      : QObject(parent), bus_(bus), handler_(std::move(handler)) {}

 public slots:
  Q_SCRIPTABLE void HandOver() {
    // Answered once the bus has named the caller's user: the window's
    // thread never waits on the bus.
    setDelayedReply(true);
    const QDBusMessage call = message();
    auto* pending = new QDBusPendingCallWatcher(
        bus_.asyncCall(AskBus(QStringLiteral("GetConnectionUnixUser"), {call.service()}), kCallTimeoutMs),
        this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, call](QDBusPendingCallWatcher* answer) {
      answer->deleteLater();
      const QDBusMessage reply = answer->reply();
      // The session bus of a desktop admits only its user, but one set up
      // otherwise must not let another user's program raise this window.
      if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("u") ||
          reply.arguments().at(0).toUInt() != ::getuid()) {
        bus_.send(call.createErrorReply(QDBusError::AccessDenied,
                                        QStringLiteral("only the monitor's own user may hand over to it")));
        return;
      }
      // Shown before the answer, so the start that asked ends with the window up.
      if (handler_) handler_();
      bus_.send(call.createReply());
    });
  }

 private:
  QDBusConnection bus_;
  HandOverHandler handler_;
};

SessionClaim Claim(HandOverHandler onHandOver) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Runs as before; the file manager's watch says in its line that the bus is missing.
  if (!bus.isConnected()) return SessionClaim::NoSession;
  // Exported before the name is owned, so that a start which finds the name
  // finds the method too. It lives as long as the application.
  auto* owner = new Owner(bus, std::move(onHandOver), QCoreApplication::instance());
  if (!bus.registerObject(kPath, owner, QDBusConnection::ExportScriptableSlots)) {
    delete owner;
    Say(QStringLiteral("cannot export %1 on the session bus; a later start will run beside this monitor")
            .arg(kPath));
    return SessionClaim::NoSession;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const QDBusMessage taken = bus.call(AskBus(QStringLiteral("RequestName"), {kService, kDoNotQueue}),
                                        QDBus::Block, kCallTimeoutMs);
    if (taken.type() != QDBusMessage::ReplyMessage || taken.signature() != QLatin1String("u")) {
      Say(QStringLiteral(
              "cannot take the name %1 on the session bus (%2); a later start will run beside this monitor")
              .arg(kService, taken.errorMessage().simplified()));
      return SessionClaim::NoSession;
    }
    const uint answer = taken.arguments().at(0).toUInt();
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) return SessionClaim::Claimed;
    if (answer != kExists) return SessionClaim::NoSession;

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, kHandOver);
    call.setAutoStartService(false);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) {
      Say(QStringLiteral("a monitor runs in this session already%1; handed over to it")
              .arg(OwnerProcess(bus)));
      return SessionClaim::HandedOver;
    }
    // The monitor ended before the call or while it waited: the name is
    // free, and this start takes it.
    if (!StillOwned(bus)) continue;
    const QDBusError error(reply);
    // A second monitor beside a stopped one would bring back the doubled
    // windows once it runs again; its holds are kept by the service meanwhile.
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout)
      Say(QStringLiteral("the monitor of this session%1 does not answer; no second one is started")
              .arg(OwnerProcess(bus)));
    else
      Say(QStringLiteral("the monitor of this session%1 refused the hand-over (%2); no second one is started")
              .arg(OwnerProcess(bus), reply.errorMessage().simplified()));
    return SessionClaim::Unanswered;
  }
  return SessionClaim::NoSession;
}

}  // namespace

SessionClaimer DBusSessionClaimer() { return Claim; }

}  // namespace platform::qt

#include "dbus_session.moc"
