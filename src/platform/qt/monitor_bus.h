#pragma once

// The monitor's own name on the session bus: its owner is the session's one
// monitor, and a later start calls kHandOver on it.

#include <QtCore/QString>

namespace platform::qt::monitorbus {

inline const QString kService = QStringLiteral("com.velmorix.Monitor");
inline const QString kPath = QStringLiteral("/com/velmorix/Monitor");
inline const QString kInterface = QStringLiteral("com.velmorix.Monitor");
inline const QString kHandOver = QStringLiteral("HandOver");

}  // namespace platform::qt::monitorbus
