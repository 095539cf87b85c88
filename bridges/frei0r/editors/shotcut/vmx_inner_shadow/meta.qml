// Shotcut reads this at start-up and offers the filter when the frei0r service loads.
// The properties are the frei0r parameter indices; keyframes work on their 0..1 values.
import QtQuick 2.0
import org.shotcut.qml 1.0

Metadata {
    type: Metadata.Filter
    objectName: 'vmxInnerShadow'
    name: qsTr('Vellumark Inner Shadow')
    keywords: qsTr('shadow inner inset depth emboss alpha', 'search keywords for the Vellumark Inner Shadow video filter') + ' vellumark inner shadow'
    mlt_service: 'frei0r.vmx_inner_shadow'
    qml: 'ui.qml'

    keyframes {
        allowAnimateIn: true
        allowAnimateOut: true
        simpleProperties: ['1', '2', '3', '4', '5']
        parameters: [
            Parameter {
                name: qsTr('Angle')
                property: '1'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Distance')
                property: '2'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Blur')
                property: '3'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Intensity')
                property: '4'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Opacity')
                property: '5'
                isCurve: true
                minimum: 0
                maximum: 1
            }
        ]
    }
}
