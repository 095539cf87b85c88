// The filter panel. frei0r carries every number as 0..1; the sliders show real units and
// divide by the range on the way to the filter, so keyframes store the frei0r values.
import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12
import Shotcut.Controls 1.0 as Shotcut

Shotcut.KeyframableFilter {
    id: root

    // Parameter indices and defaults as the bridge declares them.
    property int labelWidth: 90
    property string colorParam: '0'
    property string colorDefault: '#000000'
    property var sliders: [
        { param: '1', label: qsTr('Angle'), range: 360, defaultValue: 120, suffix: ' °', decimals: 1, step: 0.5 },
        { param: '2', label: qsTr('Distance'), range: 300, defaultValue: 5, suffix: ' px', decimals: 2, step: 0.25 },
        { param: '3', label: qsTr('Blur'), range: 50, defaultValue: 5, suffix: ' px', decimals: 2, step: 0.25 },
        { param: '4', label: qsTr('Intensity'), range: 600, defaultValue: 0, suffix: ' %', decimals: 1, step: 1 },
        { param: '5', label: qsTr('Opacity'), range: 100, defaultValue: 100, suffix: ' %', decimals: 1, step: 1 }
    ]
    property var switches: [
        { param: '6', label: qsTr('Multiply'), tip: qsTr('Multiply the shadow into the picture instead of covering it') },
        { param: '7', label: qsTr('Draft quality'), tip: qsTr('Place the shadow to whole pixels only: faster') },
        { param: '8', label: qsTr('Layer only'), tip: qsTr('Show the shadow layer alone, cropped to the frame') }
    ]

    function normalisedDefaults() {
        return sliders.map(function (s) { return s.defaultValue / s.range; });
    }

    function setControls() {
        if (sliderRows.count < sliders.length || switchRows.count < switches.length)
            return;
        var position = getPosition();
        blockUpdate = true;
        colorPicker.value = filter.get(colorParam);
        for (var i = 0; i < sliders.length; i++) {
            var row = sliderRows.itemAt(i);
            row.slider.value = filter.getDouble(sliders[i].param, position) * sliders[i].range;
            row.keyframes.checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(sliders[i].param) > 0;
        }
        for (var j = 0; j < switches.length; j++)
            switchRows.itemAt(j).checked = filter.getDouble(switches[j].param) >= 0.5;
        blockUpdate = false;
        enableControls(isSimpleKeyframesActive());
    }

    function enableControls(enabled) {
        for (var i = 0; i < sliders.length; i++)
            sliderRows.itemAt(i).slider.enabled = enabled;
    }

    function updateSimpleKeyframes() {
        setControls();
        for (var i = 0; i < sliders.length; i++) {
            var row = sliderRows.itemAt(i);
            updateFilter(sliders[i].param, row.slider.value / sliders[i].range, row.keyframes, null);
        }
    }

    keyframableParameters: sliders.map(function (s) { return s.param; })
    startValues: normalisedDefaults()
    middleValues: normalisedDefaults()
    endValues: normalisedDefaults()
    width: 400
    height: 330
    Component.onCompleted: {
        if (filter.isNew) {
            filter.set(colorParam, colorDefault);
            for (var i = 0; i < sliders.length; i++)
                filter.set(sliders[i].param, sliders[i].defaultValue / sliders[i].range);
            for (var j = 0; j < switches.length; j++)
                filter.set(switches[j].param, 0);
            filter.savePreset(preset.parameters);
        }
        setControls();
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8

        RowLayout {
            Label {
                text: qsTr('Preset')
                horizontalAlignment: Text.AlignRight
                Layout.preferredWidth: root.labelWidth
            }

            Shotcut.Preset {
                id: preset

                parameters: [colorParam].concat(keyframableParameters).concat(switches.map(function (s) { return s.param; }))
                Layout.fillWidth: true
                onBeforePresetLoaded: resetSimpleKeyframes()
                onPresetSelected: {
                    setControls();
                    initializeSimpleKeyframes();
                }
            }
        }

        RowLayout {
            Label {
                text: qsTr('Color')
                horizontalAlignment: Text.AlignRight
                Layout.preferredWidth: root.labelWidth
            }

            Shotcut.ColorPicker {
                id: colorPicker

                onValueChanged: {
                    if (!blockUpdate)
                        filter.set(colorParam, value);
                }
            }

            Shotcut.UndoButton {
                onClicked: colorPicker.value = colorDefault
            }

            Item {
                Layout.fillWidth: true
            }
        }

        Repeater {
            id: sliderRows

            model: sliders

            delegate: RowLayout {
                property alias slider: valueSlider
                property alias keyframes: keyframesButton

                Label {
                    text: modelData.label
                    horizontalAlignment: Text.AlignRight
                    Layout.preferredWidth: root.labelWidth
                }

                Shotcut.SliderSpinner {
                    id: valueSlider

                    Layout.fillWidth: true
                    minimumValue: 0
                    maximumValue: modelData.range
                    decimals: modelData.decimals
                    stepSize: modelData.step
                    suffix: modelData.suffix
                    onValueChanged: updateFilter(modelData.param, value / modelData.range, keyframesButton, getPosition())
                }

                Shotcut.UndoButton {
                    onClicked: valueSlider.value = modelData.defaultValue
                }

                Shotcut.KeyframesButton {
                    id: keyframesButton

                    onToggled: {
                        enableControls(true);
                        toggleKeyframes(checked, modelData.param, valueSlider.value / modelData.range);
                    }
                }
            }
        }

        Repeater {
            id: switchRows

            model: switches

            delegate: CheckBox {
                text: modelData.label
                Layout.leftMargin: root.labelWidth
                onCheckedChanged: {
                    if (!blockUpdate)
                        filter.set(modelData.param, checked ? 1 : 0);
                }

                Shotcut.HoverTip {
                    text: modelData.tip
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }

    Connections {
        function onChanged() {
            setControls();
        }

        function onInChanged() {
            updateSimpleKeyframes();
        }

        function onOutChanged() {
            updateSimpleKeyframes();
        }

        function onAnimateInChanged() {
            updateSimpleKeyframes();
        }

        function onAnimateOutChanged() {
            updateSimpleKeyframes();
        }

        function onPropertyChanged(name) {
            setControls();
        }

        target: filter
    }

    Connections {
        function onPositionChanged() {
            setControls();
        }

        target: producer
    }
}
