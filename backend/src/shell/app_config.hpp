#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qdb::shell {

// The program's built-in configuration: constants only, nothing read at run time.
inline constexpr std::string_view kProductName = "Quenfel Database Management";
inline constexpr std::string_view kShortName = "quenfeldb";
inline constexpr std::string_view kVersion = "1.9.0";
// Names the per-user config folder of the settings store.
inline constexpr std::string_view kIdentifier = "com.quenfel.quenfeldb";

// The page's origin in the window: our own scheme, never a network address.
inline constexpr std::string_view kScheme = "quenfeldb";
inline constexpr std::string_view kOrigin = "quenfeldb://localhost";
inline constexpr std::string_view kIndexPage = "index.html";

inline constexpr std::string_view kMainWindow = "main";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
inline constexpr int kMinWindowWidth = 900;
inline constexpr int kMinWindowHeight = 600;
// The dark theme's page background (the body's oklch(14.1% 0.005 285.823) in
// the front end's styles): the window shows it before the page's first frame.
inline constexpr std::string_view kWindowBackground = "#09090b";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' quenfeldb: ipc:; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; "
    "font-src 'self' data:; "
    "connect-src 'self' quenfeldb: ipc: ws: http://localhost:1420; "
    "worker-src 'self' blob:; "
    "object-src 'none'; "
    "frame-ancestors 'none'; "
    "base-uri 'self'; "
    "form-action 'none'";

// The update server is a setting; only the path is fixed.
inline constexpr std::string_view kUpdateServer = "https://updates.quenfel.com";
inline constexpr std::string_view kUpdateManifestPath = "/quenfeldb/public/versions/latest.json";
// Base64 of the minisign public-key file; the private half signs releases and
// is kept out of the repository.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzdERDU0RjQwNjVGNzhBMgpSV1NpZUY4RzlGVGROOWhJ"
    "ZGNaSzdLYXdiOTdQKzJuTUpPWUphMk16cHZJK1dTVStoR1JUZ3lzTwo=";
// The manifest's entry for this build.
inline constexpr std::string_view kUpdaterPlatform = "linux-x86_64";

inline constexpr int kIconSize = 32;
// 32 x 32 RGBA, rows top to bottom, every pixel opaque.
const std::array<std::uint8_t, 4096>& default_window_icon();

}  // namespace qdb::shell
