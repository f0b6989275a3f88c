// The one setting: which of the three widgets this applet shows.
import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC2
import org.kde.kirigami 2.20 as Kirigami

Kirigami.FormLayout {
    property string cfg_kind

    readonly property var kinds: ["VondrelNotesTasksWidget", "VondrelNotesNotesWidget", "VondrelNotesCombinedWidget"]

    QQC2.ComboBox {
        Kirigami.FormData.label: "Widget:"
        model: ["ToDos", "Notizen", "Übersicht"]
        currentIndex: Math.max(0, kinds.indexOf(cfg_kind))
        onActivated: cfg_kind = kinds[index]
    }
}
