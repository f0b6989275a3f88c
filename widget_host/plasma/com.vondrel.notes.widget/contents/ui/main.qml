// One Vondrel Notes widget as a Plasma applet. The widget host draws it (`render`) and acts on
// its clicks (`press`: a checkbox runs the complete-task intent, a link opens), so the applet
// only shows the picture and forwards where it was clicked.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import org.kde.plasma.core 2.0 as PlasmaCore
import org.kde.plasma.plasmoid 2.0

Item {
    id: root

    readonly property string kind: plasmoid.configuration.kind
    // The widget's size in points: the combined widget is the medium one.
    readonly property int pointWidth: kind === "VondrelNotesCombinedWidget" ? 364 : 170
    readonly property int pointHeight: 170
    // The containment's scale; the host draws at 1 or 2 device pixels per point.
    readonly property real scale: PlasmaCore.Units.devicePixelRatio
    readonly property int drawScale: scale > 1 ? 2 : 1
    // The host, under the prefix this package was installed in (share/plasma/plasmoids/ID/contents/ui/).
    readonly property string host: decodeURIComponent(
        Qt.resolvedUrl("../../../../../../libexec/vondrel-notes/VondrelNotesWidget").toString().replace(/^file:\/\//, ""))
    // How often the picture is drawn again without a click: the host's timelines last 15 minutes,
    // snapshots the application writes show within this time.
    readonly property int redrawMs: 30000
    property string picture: ""
    property int drawn: 0

    // On the desktop the widget itself; in a panel Plasma shows the icon, which opens it.
    Plasmoid.backgroundHints: PlasmaCore.Types.NoBackground

    function quoted(text) {
        return "'" + text.replace(/'/g, "'\\''") + "'";
    }

    // The picture goes into the user's runtime folder, one file per applet.
    function draw() {
        const out = "\"$XDG_RUNTIME_DIR/vondrel-notes-applet-" + plasmoid.id + ".png\"";
        run("render", "[ -n \"$XDG_RUNTIME_DIR\" ] && " + quoted(host) + " render --kind " + quoted(kind) +
            " --scale " + drawScale + " --out " + out + " && printf %s " + out);
    }

    function press(x, y) {
        run("press", quoted(host) + " press --kind " + quoted(kind) + " --x " + x.toFixed(2) + " --y " + y.toFixed(2));
        // The intent marks the to-do done at once and hides it a little later.
        soon.restart();
    }

    property int runs: 0
    function run(what, command) {
        runs += 1;
        // A comment makes each command a source of its own, so two equal ones both run.
        executable.connectSource(command + " # " + what + " " + runs);
    }

    PlasmaCore.DataSource {
        id: executable
        engine: "executable"
        connectedSources: []
        onNewData: {
            disconnectSource(sourceName);
            if (sourceName.indexOf(" # render ") >= 0) {
                if (data["exit code"] === 0 && data.stdout.length > 0) {
                    root.picture = "file://" + data.stdout;
                    root.drawn += 1;
                }
            } else {
                root.draw();
            }
        }
    }

    Timer {
        id: soon
        interval: 400
        onTriggered: root.draw()
    }

    Timer {
        interval: root.redrawMs
        running: true
        repeat: true
        onTriggered: root.draw()
    }

    onKindChanged: draw()
    Component.onCompleted: draw()

    Plasmoid.fullRepresentation: Item {
        Layout.preferredWidth: root.pointWidth * root.scale
        Layout.preferredHeight: root.pointHeight * root.scale
        Layout.minimumWidth: Layout.preferredWidth
        Layout.minimumHeight: Layout.preferredHeight

        Image {
            id: image
            anchors.fill: parent
            // The counter makes Qt read the replaced file again.
            source: root.picture.length > 0 ? root.picture + "?" + root.drawn : ""
            cache: false
            asynchronous: false
            smooth: true
            fillMode: Image.Stretch
        }

        MouseArea {
            anchors.fill: parent
            onClicked: root.press(mouse.x / width * root.pointWidth, mouse.y / height * root.pointHeight)
        }
    }
}
