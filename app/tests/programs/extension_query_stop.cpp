// A library that a test preloads into the program: the first time the process asks the X server
// for the extension MIT-SHM through XCB (Mesa's software GLX does, on a display without direct
// rendering such as Xvfb, while GDK opens the display and looks for its GL visuals), it stops
// itself (SIGSTOP) before the request goes out, so that the test ends the X server at that very
// moment; continued, the request meets the server gone.

#include <dlfcn.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <atomic>
#include <string_view>

extern "C" xcb_query_extension_cookie_t xcb_query_extension(xcb_connection_t* connection,
                                                            uint16_t name_length, const char* name) {
    using Query = xcb_query_extension_cookie_t (*)(xcb_connection_t*, uint16_t, const char*);
    static const auto next = reinterpret_cast<Query>(::dlsym(RTLD_NEXT, "xcb_query_extension"));
    static std::atomic<bool> stopped = false;
    if (std::string_view(name, name_length) == "MIT-SHM" && !stopped.exchange(true)) ::raise(SIGSTOP);
    return next(connection, name_length, name);
}
