// Stands in for the type Shotcut registers from C++; the panel only connects to its signals.
import QtQuick 2.0
Item {
    signal colorPicked(color color)
    signal cancelled()
}
