// Stands in for the type Shotcut registers from C++ (a text field's context menu).
import QtQuick 2.0
Item {
    property bool readOnly: false
    signal undoTriggered()
    signal redoTriggered()
    signal cutTriggered()
    signal copyTriggered()
    signal pasteTriggered()
    signal deleteTriggered()
    signal clearTriggered()
    signal selectAllTriggered()
    function popup() {}
}
