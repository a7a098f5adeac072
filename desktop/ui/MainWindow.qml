// The root window of the native rescue desktop. Its properties and signals are the whole contract with the
// program: the program writes the properties and list models and answers the signals; the pages read the
// properties and raise the signals. A signal nobody answers does nothing.
import QtQuick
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
    property string dest_check_text: ""
    property bool dest_safe: false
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
    color: "#FFF8FAFC"
    width: 1180
    height: 760
    minimumWidth: 940
    minimumHeight: 620
    visible: false

    // Full screen follows the rescue-environment flag once the window is up.
    onRescue_environmentChanged: {
        if (visible)
            visibility = rescue_environment ? Window.FullScreen : Window.Windowed
    }
}
