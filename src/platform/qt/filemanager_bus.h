#pragma once

// The file manager's names on the session bus, shared by the monitor and the
// stand-in file manager of the tests so that both speak the same ones.

#include <QtCore/QString>

namespace platform::qt::filemanager {

inline const QString kService = QStringLiteral("org.freedesktop.FileManager1");
inline const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");
inline const QString kInterface = QStringLiteral("org.freedesktop.FileManager1");
inline const QString kProperty = QStringLiteral("OpenWindowsWithLocations");
inline const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString kIntrospectable = QStringLiteral("org.freedesktop.DBus.Introspectable");

}  // namespace platform::qt::filemanager
