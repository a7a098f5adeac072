// The root window of the native rescue desktop. Its properties and signals are the whole contract with the
// program: the program writes the properties and list models and answers the signals; the pages read the
// properties and raise the signals. A signal nobody answers does nothing.
//
// What it draws, bottom to top: the header, the page area with the page that current_page names, the side
// panel while side_panel is not 0, the rescue-tools bar in the rescue environment, and the toast while
// toast_text is not empty. Each page and overlay exists only while its condition holds; whatever must
// outlive it lives in the window's properties.
import QtQuick
import QtQuick.Shapes
import QtQuick.Window

Window {
    id: win

    // ---- properties the program and the pages share, with their values before start-up writes any ----
    property int detail_file_id: -1
    property string version_text: ""
    property int type_filter: 0
    property var type_filter_labels: []
    property bool deleted_only: false
    property string dest_subfolder: "Velmora"
    // Why dest_subfolder cannot be used as a folder name, or "" when it can; the program keeps it up to date.
    property string dest_subfolder_problem: ""
    property string dest_check_text: ""
    property bool dest_safe: false
    // True while the destination is being checked beside the window; dest_check_text then says so.
    property bool dest_checking: false
    property string dest_path: "尚未選擇"
    property int dest_selected: -1
    property var dest_rows: []
    property int side_panel: 0
    property var disk_health_rows: []
    property var source_rows: []
    property bool is_admin: false
    property string admin_notice: ""
    property var file_rows: []
    property bool has_file_details: false
    property var hex_lines: []
    property string hex_info: ""
    property string hex_title: ""
    property string hex_verdict: ""
    property string search_text: ""
    property int current_page: 0
    property string detail_confidence: ""
    property string detail_category: ""
    property string detail_location: ""
    property string detail_reused: ""
    property string detail_elsewhere: ""
    property string detail_name: ""
    property string detail_path: ""
    property string detail_size: ""
    property string restore_summary: ""
    property real restore_percent: 0.0
    property bool restoring: false
    property string restore_status: ""
    property string clock_text: ""
    property bool rescue_environment: false
    property string bad_sectors_text: ""
    // What the last completed scan could not read, for the results page until the next scan; empty when
    // it read everything.
    property string scan_loss_text: ""
    property string scan_status: ""
    property string deleted_found_text: ""
    property bool scan_finished: false
    property string elapsed_text: ""
    property string remaining_text: ""
    property string found_text: ""
    property int scan_mode: 2
    property bool scan_paused: false
    property real scan_percent: 0.0
    property string scan_phase: ""
    property bool scanning: false
    property string speed_text: ""
    property string selected_size_text: ""
    property string selected_count_text: ""
    property string source_id: ""
    property int sort_order: 0
    property bool throttle: false
    property string toast_text: ""
    property int toast_kind: 0
    property string result_count_text: ""
    property var folder_rows: []
    property string folder_title: ""
    // Rises with every toast shown, also when the same text is shown again.
    property int toast_serial: 0

    // ---- callbacks ----
    signal apply_filters()
    signal back_to_sources()
    signal abort_restore()
    signal clear_selection()
    signal close_panel()
    signal confirm_destination()
    signal filter_folder(string path)
    signal create_image(string text)
    signal launch_tool(string tool)
    signal open_panel(int section)
    signal show_hex(int file_id)
    signal open_folder(string path)
    signal toggle_pause()
    signal choose_destination()
    signal show_file_details(int file_id)
    signal power(bool reboot)
    signal reload_sources()
    signal relaunch_as_admin()
    signal select_all()
    signal select_source(string source)
    signal start_restore()
    signal begin_scan()
    signal stop_scan()
    signal toggle_file(int file_id)
    signal show_results()

    // ---- window settings ----
    title: "Velmora"
    color: Theme.background
    width: 1180
    height: 760
    minimumWidth: 940
    minimumHeight: 620
    visible: false

    // Full screen follows the rescue-environment flag while the window is up, also when it is shown.
    function follow_rescue_environment() {
        if (visible && (visibility === Window.FullScreen) !== rescue_environment)
            visibility = rescue_environment ? Window.FullScreen : Window.Windowed
    }
    onRescue_environmentChanged: follow_rescue_environment()
    onVisibleChanged: Qt.callLater(follow_rescue_environment)

    // ---- the frame ----
    // The band along the bottom edge that the rescue-tools bar covers.
    readonly property int tools_band: rescue_environment ? 46 : 0

    Rectangle {
        id: header
        objectName: "header"
        width: win.width
        height: 54
        color: Theme.white

        // The header's row: the brand at the left padding, the buttons against the right one; of the width
        // to spare the title takes two shares and the gap between them one.
        readonly property real brand_natural: 42 + Math.max(name_text.implicitWidth, caption_text.implicitWidth)
        readonly property real spare: Math.max(width - 36 - 24 - brand_natural - buttons.implicitWidth, 0)

        Rectangle {
            objectName: "header_rule"
            y: 53
            width: header.width
            height: 1
            color: Theme.frame
        }

        Item {
            id: brand
            objectName: "brand"
            x: 18
            width: header.brand_natural + header.spare * 2 / 3
            height: 54

            Shape {
                id: logo_tile
                objectName: "logo_tile"
                y: 11
                width: 32
                height: 32
                antialiasing: true

                ShapePath {
                    strokeWidth: -1
                    strokeColor: Theme.transparent
                    fillGradient: LinearGradient {
                        x1: 0
                        y1: 0
                        x2: 32
                        y2: 32
                        GradientStop { position: 0; color: Theme.logo_from }
                        GradientStop { position: 1; color: Theme.logo_to }
                    }
                    // A 32 px square with corners of 9 px.
                    PathSvg {
                        path: "M 9 0 L 23 0 A 9 9 0 0 1 32 9 L 32 23 A 9 9 0 0 1 23 32 L 9 32 "
                              + "A 9 9 0 0 1 0 23 L 0 9 A 9 9 0 0 1 9 0 Z"
                    }
                }

                // The glyph area is centred at half a pixel: the icon draws it there itself.
                Icon {
                    objectName: "logo"
                    width: 32
                    height: 32
                    glyph_x: (32 - size) / 2
                    glyph_y: (32 - size) / 2
                    name: "logo"
                    colour: Theme.white
                    size: 19
                }
            }

            Item {
                objectName: "title_column"
                x: 42
                width: brand.width - 42
                height: 54

                Text {
                    id: name_text
                    objectName: "product_name"
                    y: (54 - implicitHeight - caption_text.implicitHeight) / 2
                    width: parent.width
                    text: "Velmora"
                    elide: Text.ElideRight
                    font.family: Theme.font_family
                    font.pixelSize: 14
                    font.weight: Font.ExtraBold
                    color: Theme.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Velmora"
                }

                Text {
                    id: caption_text
                    objectName: "caption"
                    y: name_text.y + name_text.implicitHeight
                    width: parent.width
                    text: "Data Rescue " + win.version_text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: Theme.font_family
                    font.pixelSize: 9
                    color: Theme.muted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Row {
            id: buttons
            objectName: "header_buttons"
            x: header.width - 18 - width
            y: 10
            spacing: 8

            IconButton {
                objectName: "health_button"
                icon: "pulse"
                text: "磁碟健康"
                width: implicitWidth
                onClicked: win.open_panel(1)
            }
            IconButton {
                objectName: "imaging_button"
                icon: "clone"
                text: "磁碟映像"
                width: implicitWidth
                onClicked: win.open_panel(5)
            }
            IconButton {
                objectName: "settings_button"
                icon: "sliders"
                text: "設定"
                width: implicitWidth
                onClicked: win.open_panel(3)
            }
        }
    }

    // The page host: exactly the page that current_page names, filling the area between the header and the
    // tools band; any other value shows only the area's background.
    Rectangle {
        id: page_area
        objectName: "page_area"
        y: 54
        width: win.width
        height: Math.max(win.height - 54 - win.tools_band, 0)
        color: Theme.background

        Loader {
            objectName: "source_page_slot"
            anchors.fill: parent
            active: win.current_page === 0
            visible: active
            sourceComponent: SourcePage { objectName: "source_page"; root: win }
        }
        Loader {
            objectName: "scan_page_slot"
            anchors.fill: parent
            active: win.current_page === 1
            visible: active
            sourceComponent: ScanPage { objectName: "scan_page"; root: win }
        }
        Loader {
            objectName: "results_page_slot"
            anchors.fill: parent
            active: win.current_page === 2
            visible: active
            sourceComponent: ResultsPage { objectName: "results_page"; root: win }
        }
    }

    // Over the whole window, header included.
    Loader {
        objectName: "side_panel_slot"
        width: win.width
        height: win.height
        active: win.side_panel !== 0
        visible: active
        sourceComponent: SidePanel { objectName: "side_panel"; root: win }
    }

    Loader {
        objectName: "rescue_tools_slot"
        active: win.rescue_environment
        visible: active
        sourceComponent: RescueToolsOverlay { objectName: "rescue_tools"; root: win }
    }

    Loader {
        objectName: "toast_slot"
        active: win.toast_text !== ""
        visible: active
        sourceComponent: ToastOverlay { objectName: "toast"; root: win }
    }
}
