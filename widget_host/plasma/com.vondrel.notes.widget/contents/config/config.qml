import QtQuick 2.15
import org.kde.plasma.configuration 2.0

ConfigModel {
    ConfigCategory {
        name: "Widget"
        icon: "view-task"
        source: "configGeneral.qml"
    }
}
