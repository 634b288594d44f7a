#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace platform::qt {

// Turns SIGTERM, SIGINT and SIGHUP into a call of `onSignal` from the event
// loop: the handler only writes a byte into a pipe that the loop watches.
class CloseOnSignals final : public QObject {
  Q_OBJECT
 public:
  explicit CloseOnSignals(std::function<void()> onSignal, QObject* parent = nullptr);
  ~CloseOnSignals() override;

 private:
  void Drain();

  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace platform::qt
