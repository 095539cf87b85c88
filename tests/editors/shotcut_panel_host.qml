// FALLBACK, not Shotcut: Shotcut 22.12 loads a filter's ui.qml only when the user selects
// the filter, which cannot be done without a person. This host loads our ui.qml in the same
// Qt 5.15 QML engine with Shotcut's own Controls modules, in place of Shotcut's C++ objects
// (`filter`, `producer`, `application`, `metadata`) small stand-ins that log what the panel
// does, then plays a user: the project's values shown in real units, a slider moved.
import QtQuick 2.12

Item {
    width: 500
    height: 450

    QtObject {
        id: filter

        property bool isNew: true
        property int animateIn: 0
        property int animateOut: 0
        property int duration: 250
        property bool blockSignals: false
        property var presets: []
        property var values: ({})

        signal changed()
        signal propertyChanged(string name)
        signal inChanged(int delta)
        signal outChanged(int delta)

        function set(name, value, position) {
            values[name] = String(value);
            console.log('VMX-SET ' + name + '=' + value);
        }
        function get(name) { return values[name] === undefined ? '' : values[name]; }
        function getDouble(name, position) {
            var v = parseFloat(get(name));
            return isNaN(v) ? 0 : v;
        }
        function keyframeCount(name) { return 0; }
        function resetProperty(name) { delete values[name]; }
        function clearSimpleAnimation(name) {}
        function savePreset(parameters, name) {}
        function deletePreset(name) {}
        function loadPresets() {}
        function preset(name) {}
    }

    QtObject { id: producer; property int position: 0 }
    QtObject { id: application; property int dialogModality: Qt.ApplicationModal; function showStatusMessage(m, t) {} }
    QtObject { id: settings }
    QtObject { id: profile; property int width: 1920; property int height: 1080 }
    QtObject { id: metadata; property QtObject keyframes: QtObject { property bool enabled: true } }

    // The panel's controls in order, by kind: SliderSpinners (a range and a unit), check
    // boxes, the colour picker.
    function controls(item, found) {
        for (var i = 0; i < item.children.length; i++) {
            var child = item.children[i];
            if (child.maximumValue !== undefined && child.suffix !== undefined && child.decimals !== undefined)
                found.sliders.push(child);
            else if (child.checkable !== undefined && child.checked !== undefined && child.tristate !== undefined)
                found.switches.push(child);
            else if (child.eyedropper !== undefined && child.alpha !== undefined)
                found.colors.push(child);
            else
                controls(child, found);
        }
        return found;
    }

    function play(panel) {
        console.log('VMX-UI-LOADED');
        // A project's stored values: what the sliders must show.
        filter.values = { '0': '#203040', '1': '0.25', '2': '0.04', '3': '0.5', '4': '0.5', '5': '0.6', '6': '1', '7': '0', '8': '1' };
        filter.changed();
        var found = controls(panel, { sliders: [], switches: [], colors: [] });
        for (var i = 0; i < found.sliders.length; i++) {
            var s = found.sliders[i];
            console.log('VMX-SHOWN ' + s.suffix.trim() + ' ' + s.maximumValue + ' ' + s.value);
        }
        for (var j = 0; j < found.switches.length; j++)
            console.log('VMX-SWITCH ' + found.switches[j].text + ' ' + found.switches[j].checked);
        for (var k = 0; k < found.colors.length; k++)
            console.log('VMX-COLOR ' + found.colors[k].value);
        // The user drags Distance to 30 px.
        if (found.sliders.length > 1)
            found.sliders[1].value = 30;
        console.log('VMX-END');  // qmlscene does not quit on Qt.quit(); the test ends it
    }

    Loader {
        anchors.fill: parent
        source: '@UI_URL@'
        onStatusChanged: {
            if (status === Loader.Ready) {
                play(item);
            } else if (status === Loader.Error) {
                console.log('VMX-UI-ERROR');
                console.log('VMX-END');
            }
        }
    }
}
