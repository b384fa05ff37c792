/*
 * Holds the user-facing failure texts as constants, so the resolver's branches only choose one.
 * Texts with "{}" are formatted at run time and need exactly one argument; the others are passed
 * on unformatted.
 */
#pragma once

#include <string_view>

// What a resolve tells the user when it fails. "{}" is filled with the HTTP
// client's error text or the status number.
namespace files::msg {

// Takes the client's error text, which also covers redirect and time-out failures of the probe.
inline constexpr std::string_view kUnreachable = "Could not reach the server: {}";
inline constexpr std::string_view kEmpty = "The server says the file is empty.";
// Takes the status number, for answers outside 200 to 299 other than 416.
inline constexpr std::string_view kRefused = "The server refused the download (HTTP {}).";
inline constexpr std::string_view kMediafireFolder =
    "MediaFire folders aren't supported yet — open the folder and use the link of each file.";
// Used when the page request fails before its body is read, or on an HTTP error status.
inline constexpr std::string_view kMediafirePage = "Could not open the MediaFire page: {}";
// For links already on a download host; kMediafireCandidatePage is for addresses found on a share
// page.
inline constexpr std::string_view kMediafireServerPage = "MediaFire did not return the file.";
inline constexpr std::string_view kMediafireGone =
    "This MediaFire file was deleted or the link is wrong.";
inline constexpr std::string_view kMediafireNoButton =
    "Could not find the download button on the MediaFire page.";
inline constexpr std::string_view kMediafireCandidatePage =
    "MediaFire returned a web page instead of the file.";
inline constexpr std::string_view kDriveLink =
    "Unsupported Google Drive link — use the file's share link.";
inline constexpr std::string_view kDriveSignIn =
    "This Google Drive file isn't shared publicly (\"Anyone with the link\").";
inline constexpr std::string_view kDriveNoForm =
    "Google Drive did not offer the file (quota exceeded or not shared).";
inline constexpr std::string_view kDriveFormPage =
    "Google Drive returned a web page instead of the file.";
inline constexpr std::string_view kDropboxPage =
    "Dropbox did not return the file (is the link shared publicly?)";
inline constexpr std::string_view kPixeldrainLink =
    "Unsupported Pixeldrain link (use a /u/ file link).";
inline constexpr std::string_view kPixeldrainPage = "Pixeldrain did not return the file.";

}  // namespace files::msg
