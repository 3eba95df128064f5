#pragma once

// The desktop program's fixed settings: its names, its one window, the origin its page is served
// from, and the rules that keep the page on that origin.

#include <cstdint>
#include <string>
#include <string_view>

namespace ptm {

inline constexpr std::string_view kProductName = "Pentimo";
inline constexpr std::string_view kProductVersion = "2.3.0";
// Also the single-instance key and the name of the page's storage folder.
inline constexpr std::string_view kApplicationId = "com.tovrik.pentimo";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "pentimo";
inline constexpr int kMainWindowWidth = 1440;
inline constexpr int kMainWindowHeight = 900;
// Shown until the page paints, so that the window never flashes white.
inline constexpr uint32_t kWindowBackgroundRgb = 0x131210;

// The page's own scheme and origin. Release builds serve only the embedded files from it; a
// development build loads the page from the local development server instead.
inline constexpr std::string_view kPageScheme = "pentimo";
#ifdef PTM_SHELL_DEVELOPMENT
inline constexpr bool kDevelopmentBuild = true;
inline constexpr std::string_view kAppOrigin = "http://localhost:1420";
#else
inline constexpr bool kDevelopmentBuild = false;
inline constexpr std::string_view kAppOrigin = "pentimo://localhost";
#endif
inline constexpr std::string_view kIndexPage = "index.html";

// The policy sent with index.html: scripts only from the app's origin and the boot page's own
// inline scripts by hash (`script_hashes`, blank-separated "'sha256-…'" sources); images also as
// data and from the image scheme; inline styles; nothing else from anywhere.
std::string content_security_policy(std::string_view script_hashes);

// True for a URI on the app's origin (scheme and host exactly, then "/" or nothing).
bool is_app_uri(std::string_view uri);

// The page may hand only these to the system's handler: http, https, mailto and tel URLs.
bool is_openable_url(std::string_view url);

}  // namespace ptm
