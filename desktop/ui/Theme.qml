// Every colour and font family of the native window, in one place. Colours are written "#AARRGGBB".
pragma Singleton
import QtQuick

QtObject {
    // ---- text, icons, frames and fills ----
    readonly property color text: "#FF0F172A"
    readonly property color secondary: "#FF64748B"
    readonly property color muted: "#FF94A3B8"
    readonly property color accent: "#FF2563EB"
    readonly property color accent_pressed: "#FF1D4ED8"
    // The accent brightened by 15 % in value: the primary button under the pointer.
    readonly property color accent_hovered: "#FF2B72FF"
    readonly property color frame: "#FFE2E8F0"
    readonly property color pale: "#FFF1F5F9"
    readonly property color pale_accent: "#FFEFF6FF"
    readonly property color white: "#FFFFFFFF"
    readonly property color background: "#FFF8FAFC"
    readonly property color transparent: "#00000000"

    // ---- health and state: a text colour on a light fill ----
    readonly property color good: "#FF10B981"
    readonly property color good_fill: "#FFECFDF5"
    readonly property color warning: "#FFF59E0B"
    readonly property color warning_fill: "#FFFFFBEB"
    readonly property color critical: "#FFE11D48"
    readonly property color critical_fill: "#FFFFF1F2"
    readonly property color no_report: "#FF64748B"
    readonly property color no_report_fill: "#FFF1F5F9"

    // ---- the file rows' badges ----
    readonly property color carved: "#FF6366F1"
    readonly property color carved_fill: "#FFEEF2FF"

    // ---- the header's logo tile, a diagonal gradient from the top-left corner ----
    readonly property color logo_from: "#FF1D4ED8"
    readonly property color logo_to: "#FF2DD4BF"

    // ---- the rescue-tools bar ----
    readonly property color tools_bar: "#F20F172A"
    readonly property color tools_rule: "#1FFFFFFF"
    readonly property color tools_text: "#FFE2E8F0"
    readonly property color tools_danger: "#FFFDA4AF"
    readonly property color tools_hovered: "#1AFFFFFF"
    readonly property color tools_pressed: "#28FFFFFF"

    // ---- toasts by kind: 1 information, 2 warning, 3 error, anything else neutral ----
    readonly property color toast_information: "#FF047857"
    readonly property color toast_warning: "#FFB45309"
    readonly property color toast_error: "#FFBE123C"
    readonly property color toast_neutral: "#FF1E293B"

    function toast_colour(kind) {
        return kind === 1 ? toast_information : kind === 2 ? toast_warning : kind === 3 ? toast_error
                                                                                      : toast_neutral
    }

    // ---- fonts: the window's family for every text, the fixed-width one for hex and tool output ----
    readonly property string font_family: "Microsoft JhengHei UI"
    readonly property string mono_family: "Consolas"
}
