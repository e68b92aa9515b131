/*
 * Wraps one Qt tray icon. Images come from bundled PNG files, and the icon appears in the tray
 * once it has its first image and the desktop has a tray. Only a click or a double-click on the
 * icon reaches the activation handler, and only while the item is enabled.
 */
#include "platform/appkit/StatusItem.h"

#include <QSystemTrayIcon>

#include "platform/foundation/Paths.h"

namespace quill::platform::appkit {

QIcon imageNamed(const std::string& name) {
    auto path = foundation::resourcePath(name, "png");
    if (!path) return QIcon();
    QIcon icon(QString::fromStdString(*path));
    // A file that loads with no sizes counts as missing, so setImage returns false and keeps the
    // previous icon.
    return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

StatusItem::StatusItem(double length) : length_(length), tray_(std::make_unique<QSystemTrayIcon>()) {
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Context-menu and middle-click activations are ignored.
                         if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                             activate();
                     });
}

StatusItem::~StatusItem() = default;

void StatusItem::setEnabled(bool enabled) {
    // This only gates activate(); the icon stays shown and unchanged.
    enabled_ = enabled;
}

bool StatusItem::setImage(const std::string& name) {
    QIcon icon = imageNamed(name);
    if (icon.isNull()) return false;
    imageName_ = name;
    tray_->setIcon(icon);
    // A tray icon without an image cannot be shown, so it appears with its first image.
    if (isSystemTrayAvailable()) tray_->show();
    return true;
}

bool StatusItem::hasImage() const {
    return !tray_->icon().isNull();
}

void StatusItem::hide() {
    tray_->hide();
}

void StatusItem::activate() {
    if (enabled_ && handler_) handler_();
}

bool StatusItem::isSystemTrayAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace quill::platform::appkit
