// The X11 window driver: one thread per window with its own Xlib connection,
// an eventfd beside the connection's descriptor for wake-ups, XInput2 for
// the pointer, the wheel and pens, xkbcommon for keys and text, the CLIPBOARD
// selection, and an EGL (OpenGL ES) rendering context. The window manager
// draws the frame.
//
// Everything below runs on the window thread except the wake-up, which other
// threads call through the event loop.
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/xconn/xconn_x11.h"
#include "ruvo/app/driver.h"
#include "ruvo/app/translate.h"
#include "ruvo/internal/egl/egl.h"
#include "ruvo/io/transfer/transfer.h"

// Xlib after the toolkit's headers: its macros would rename their names.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/cursorfont.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <xkbcommon/xkbcommon.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
// clang-format on
// Xutil.h's window-manager hint flag, not the toolkit's input hint.
#undef InputHint

namespace ruvo::app {

namespace {

namespace egl = ::ruvo::internal::egl;
namespace xconn = ::base::xconn;

constexpr double kDefaultDPI = 96;
// Selection data above this size goes out in pieces (INCR), also well under
// any server's request limit.
constexpr size_t kMaxSelectionChunk = 64 * 1024;
constexpr const char* kClipboardMIME = "application/text";
constexpr long kMaxPropertyWords = 1 << 24;
// A selection owner or requestor that stops answering for this long is
// given up: a read ends without text, a transfer in pieces is dropped.
constexpr base::Duration kSelectionTimeout = std::chrono::seconds(5);
// The longest a closing window waits for the window manager to let go of it.
constexpr auto kWithdrawWait = std::chrono::seconds(1);

// ISO 8859-1, the STRING type's text, as UTF-8.
std::string latin1ToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) base::AppendRune(out, static_cast<unsigned char>(c));
  return out;
}

// UTF-8 text as the STRING type's ISO 8859-1; a character that has no
// place there becomes a question mark.
std::string utf8ToLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(i), size);
    i += size == 0 ? 1 : size;
    out += r <= 0xFF ? static_cast<char>(r) : '?';
  }
  return out;
}

// The window thread's eventfd for timers, which may fire after the window
// has gone: the descriptor is forgotten under the lock when it is closed.
struct timerWake {
  std::mutex mu;
  int fd = -1;  // guarded by mu
  void wake() {
    std::lock_guard lk(mu);
    if (fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
};

struct atomSet {
  Atom WM_PROTOCOLS, WM_DELETE_WINDOW, _NET_WM_NAME, _NET_WM_PID, UTF8_STRING, CLIPBOARD, TARGETS, INCR, TEXT,
      _NET_WM_STATE, _NET_WM_STATE_MAXIMIZED_VERT, _NET_WM_STATE_MAXIMIZED_HORZ, _NET_WM_STATE_FULLSCREEN,
      _NET_WM_STATE_HIDDEN, _NET_ACTIVE_WINDOW, RUVO_SELECTION, CLIPBOARD_MANAGER, SAVE_TARGETS,
      RUVO_SAVE_TARGETS, _NET_WM_ICON, _NET_WM_WINDOW_TYPE, _NET_WM_WINDOW_TYPE_DIALOG,
      _NET_WM_WINDOW_TYPE_NORMAL, WM_STATE;

  void intern(Display* dpy) {
    const char* names[] = {"WM_PROTOCOLS",
                           "WM_DELETE_WINDOW",
                           "_NET_WM_NAME",
                           "_NET_WM_PID",
                           "UTF8_STRING",
                           "CLIPBOARD",
                           "TARGETS",
                           "INCR",
                           "TEXT",
                           "_NET_WM_STATE",
                           "_NET_WM_STATE_MAXIMIZED_VERT",
                           "_NET_WM_STATE_MAXIMIZED_HORZ",
                           "_NET_WM_STATE_FULLSCREEN",
                           "_NET_WM_STATE_HIDDEN",
                           "_NET_ACTIVE_WINDOW",
                           "RUVO_SELECTION",
                           "CLIPBOARD_MANAGER",
                           "SAVE_TARGETS",
                           "RUVO_SAVE_TARGETS",
                           "_NET_WM_ICON",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_DIALOG",
                           "_NET_WM_WINDOW_TYPE_NORMAL",
                           "WM_STATE"};
    Atom* out[] = {&WM_PROTOCOLS,
                   &WM_DELETE_WINDOW,
                   &_NET_WM_NAME,
                   &_NET_WM_PID,
                   &UTF8_STRING,
                   &CLIPBOARD,
                   &TARGETS,
                   &INCR,
                   &TEXT,
                   &_NET_WM_STATE,
                   &_NET_WM_STATE_MAXIMIZED_VERT,
                   &_NET_WM_STATE_MAXIMIZED_HORZ,
                   &_NET_WM_STATE_FULLSCREEN,
                   &_NET_WM_STATE_HIDDEN,
                   &_NET_ACTIVE_WINDOW,
                   &RUVO_SELECTION,
                   &CLIPBOARD_MANAGER,
                   &SAVE_TARGETS,
                   &RUVO_SAVE_TARGETS,
                   &_NET_WM_ICON,
                   &_NET_WM_WINDOW_TYPE,
                   &_NET_WM_WINDOW_TYPE_DIALOG,
                   &_NET_WM_WINDOW_TYPE_NORMAL,
                   &WM_STATE};
    constexpr int n = sizeof(names) / sizeof(names[0]);
    Atom atoms[n];
    XInternAtoms(dpy, const_cast<char**>(names), n, False, atoms);
    for (int i = 0; i < n; i++) *out[i] = atoms[i];
  }
};

// The desktop cursor theme's names for the toolkit's cursors: the CSS name,
// then the older X name that themes also carry.
std::array<const char*, 2> cursorNames(pointer::Cursor c) {
  switch (c) {
    case pointer::CursorText:
      return {"text", "xterm"};
    case pointer::CursorVerticalText:
      return {"vertical-text", "xterm"};
    case pointer::CursorPointer:
      return {"pointer", "hand2"};
    case pointer::CursorCrosshair:
      return {"crosshair", "cross"};
    case pointer::CursorAllScroll:
      return {"all-scroll", "fleur"};
    case pointer::CursorGrab:
      return {"grab", "openhand"};
    case pointer::CursorGrabbing:
      return {"grabbing", "closedhand"};
    case pointer::CursorColResize:
      return {"col-resize", "sb_h_double_arrow"};
    case pointer::CursorRowResize:
      return {"row-resize", "sb_v_double_arrow"};
    case pointer::CursorEastWestResize:
      return {"ew-resize", "sb_h_double_arrow"};
    case pointer::CursorNorthSouthResize:
      return {"ns-resize", "sb_v_double_arrow"};
    case pointer::CursorWestResize:
      return {"w-resize", "left_side"};
    case pointer::CursorEastResize:
      return {"e-resize", "right_side"};
    case pointer::CursorNorthResize:
      return {"n-resize", "top_side"};
    case pointer::CursorSouthResize:
      return {"s-resize", "bottom_side"};
    case pointer::CursorNotAllowed:
      return {"not-allowed", "crossed_circle"};
    case pointer::CursorWait:
      return {"wait", "watch"};
    case pointer::CursorProgress:
      return {"progress", "left_ptr_watch"};
    case pointer::CursorNorthWestResize:
      return {"nw-resize", "top_left_corner"};
    case pointer::CursorSouthEastResize:
      return {"se-resize", "bottom_right_corner"};
    case pointer::CursorNorthWestSouthEastResize:
      return {"nwse-resize", "bd_double_arrow"};
    case pointer::CursorNorthEastResize:
      return {"ne-resize", "top_right_corner"};
    case pointer::CursorNorthEastSouthWestResize:
      return {"nesw-resize", "fd_double_arrow"};
    case pointer::CursorSouthWestResize:
      return {"sw-resize", "bottom_left_corner"};
    default:
      return {"default", "left_ptr"};
  }
}

// The X cursor font's shapes for the toolkit's cursors, where the desktop
// has no cursor theme.
unsigned cursorShape(pointer::Cursor c) {
  switch (c) {
    case pointer::CursorText:
    case pointer::CursorVerticalText:
      return XC_xterm;
    case pointer::CursorPointer:
      return XC_hand2;
    case pointer::CursorCrosshair:
      return XC_crosshair;
    case pointer::CursorAllScroll:
    case pointer::CursorGrab:
    case pointer::CursorGrabbing:
      return XC_fleur;
    case pointer::CursorColResize:
    case pointer::CursorEastWestResize:
    case pointer::CursorWestResize:
    case pointer::CursorEastResize:
      return XC_sb_h_double_arrow;
    case pointer::CursorRowResize:
    case pointer::CursorNorthSouthResize:
    case pointer::CursorNorthResize:
    case pointer::CursorSouthResize:
      return XC_sb_v_double_arrow;
    case pointer::CursorNotAllowed:
      return XC_X_cursor;
    case pointer::CursorWait:
    case pointer::CursorProgress:
      return XC_watch;
    case pointer::CursorNorthWestResize:
      return XC_top_left_corner;
    case pointer::CursorSouthEastResize:
    case pointer::CursorNorthWestSouthEastResize:
      return XC_bottom_right_corner;
    case pointer::CursorNorthEastResize:
    case pointer::CursorNorthEastSouthWestResize:
      return XC_top_right_corner;
    case pointer::CursorSouthWestResize:
      return XC_bottom_left_corner;
    default:
      return XC_left_ptr;
  }
}

class x11Window;

// The OpenGL ES context on the window's EGL surface. Where EGL draws in
// software and would send the whole window to the X server at every swap,
// the context puts only what a frame changed, read back from the surface.
// The put goes through XCB, as the driver's own requests do: Xlib would
// crash putting an image on a connection it has just found lost.
class glContext final : public context {
 public:
  glContext(std::unique_ptr<egl::Context> c, Display* dpy, ::Window win, Visual* visual, int depth)
      : c_(std::move(c)), conn_(XGetXCBConnection(dpy)), win_(win), depth_(depth) {
    if (c_->SendsWholeSurfaces() && puttable(dpy, visual)) {
      gc_ = xcb_generate_id(conn_);
      xcb_create_gc(conn_, gc_, xcb_window_t(win_), 0, nullptr);
    }
  }
  ~glContext() override { Release(); }
  gpu::internal::driver::API API() override { return gpu::internal::driver::OpenGL{}; }
  base::Result<void> Lock() override { return c_->MakeCurrent(); }
  base::Result<void> Present() override { return c_->Present(); }
  base::Result<void> PresentChanged(image::Rectangle changed) override {
    if (gc_ == 0) return c_->PresentChanged(changed);
    return put(changed);
  }
  // Put to the window, each area is read back and sent alone: changes far
  // apart (a stick and a figure across a tab) cost their own pixels, not
  // the rectangle that holds them all.
  base::Result<void> PresentAreas(std::span<const image::Rectangle> areas) override {
    if (gc_ == 0) return context::PresentAreas(areas);
    for (const image::Rectangle& r : areas) {
      if (auto p = put(r); !p) return p;
    }
    return base::Ok();
  }
  // The window surface follows the window's size by itself, or, presenting
  // by reading back, as each frame starts (RenderTarget).
  base::Result<void> Refresh() override { return base::Ok(); }
  void Release() override {
    if (gc_ != 0) xcb_free_gc(conn_, gc_);
    gc_ = 0;
    if (c_ != nullptr) c_->Release();
    c_.reset();
  }
  base::Result<gpu::internal::driver::RenderTarget*> RenderTarget() override {
    if (auto r = c_->FollowWindowSize(); !r) return base::Fail(r.error());
    target_.Age = c_->BufferAge();
    return &target_;
  }
  void Unlock() override {
    if (c_ != nullptr) c_->ReleaseCurrent();
  }

 private:
  // Whether the window's pixels are 32 bits of 8-bit red, green and blue in
  // this machine's byte order, as the put writes them.
  bool puttable(Display* dpy, Visual* visual) {
    if (visual == nullptr || (depth_ != 24 && depth_ != 32)) return false;
    const int order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    if (ImageByteOrder(dpy) != order) return false;
    int n = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(dpy, &n);
    bool bits32 = false;
    for (int i = 0; i < n; i++) bits32 |= formats[i].depth == depth_ && formats[i].bits_per_pixel == 32;
    if (formats != nullptr) XFree(formats);
    for (auto [mask, shift] : {std::pair{visual->red_mask, &red_}, std::pair{visual->green_mask, &green_},
                               std::pair{visual->blue_mask, &blue_}}) {
      if (mask == 0) return false;
      *shift = std::countr_zero(mask);
      if ((mask >> *shift) != 0xff) return false;
    }
    return bits32;
  }

  base::Result<void> put(image::Rectangle changed) {
    if (changed.Empty() || xcb_connection_has_error(conn_)) return base::Ok();
    pixels_.resize(size_t(changed.Dx()) * size_t(changed.Dy()) * 4);
    auto read = c_->ReadBack(changed, pixels_);
    if (!read) return base::Fail(read.error());
    const image::Rectangle r = read->r;
    if (r.Empty()) return base::Ok();
    const size_t row = size_t(r.Dx()) * 4;
    // The bytes to the visual's pixels, in place; BGRA is already a 24-bit
    // visual's usual pixel in this byte order (its fourth byte unused).
    const bool bgra = read->order == egl::Context::Order::BGRA;
    if (!bgra || depth_ != 24 || red_ != 16 || green_ != 8 || blue_ != 0) {
      const size_t ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
      for (size_t i = 0; i < row * size_t(r.Dy()); i += 4) {
        const uint8_t* px = &pixels_[i];
        const uint32_t v = uint32_t(px[ri]) << red_ | uint32_t(px[1]) << green_ | uint32_t(px[bi]) << blue_;
        std::memcpy(&pixels_[i], &v, 4);
      }
    }
    // Bands of rows that fit in a request.
    const size_t maxBytes = size_t(xcb_get_maximum_request_length(conn_)) * 4;
    const int rows = maxBytes > row + 64 ? int(std::min<size_t>((maxBytes - 64) / row, size_t(r.Dy()))) : 1;
    for (int y = 0; y < r.Dy(); y += rows) {
      const int h = std::min(rows, r.Dy() - y);
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_drawable_t(win_), gc_, uint16_t(r.Dx()), uint16_t(h),
                    int16_t(r.Min.X), int16_t(r.Min.Y + y), 0, uint8_t(depth_), uint32_t(row * size_t(h)),
                    &pixels_[size_t(y) * row]);
    }
    xcb_flush(conn_);
    return base::Ok();
  }

  std::unique_ptr<egl::Context> c_;
  gpu::internal::driver::OpenGLRenderTarget target_{0};
  xcb_connection_t* conn_;
  ::Window win_;
  int depth_;
  xcb_gcontext_t gc_ = 0;  // set while presenting by putting
  int red_ = 0, green_ = 0, blue_ = 0;
  std::vector<uint8_t> pixels_;
};

// A selection conversion on its way out in pieces.
struct outgoingIncr {
  ::Window requestor = 0;
  Atom property = 0, type = 0;
  std::shared_ptr<const std::string> data;
  size_t offset = 0;
  base::SteadyTime deadline;  // for the requestor to take the next piece
};

// The CLIPBOARD text an owner window offers, and its transfers in pieces
// under way. Used on the owner's connection's thread alone.
struct clipboardOffer {
  std::shared_ptr<const std::string> text;
  std::vector<outgoingIncr> incr;

  // Answers a request for the selection `win` owns.
  void request(Display* dpy, const atomSet& atoms, const XSelectionRequestEvent& e, base::SteadyTime now);
  // A requestor took a piece of a transfer: the next one. False when the
  // event is about no transfer of this offer.
  bool property(Display* dpy, const XPropertyEvent& e, base::SteadyTime now);
  // Drops the transfers whose requestor took nothing for too long.
  void expire(Display* dpy, base::SteadyTime now);
  std::optional<base::SteadyTime> deadline() const;
};

// Offers the CLIPBOARD text of windows that have closed for the rest of the
// process, where no clipboard manager took it: from a window of its own that
// is never shown, on a connection and thread of its own, until another
// client takes the selection.
class clipboardKeeper {
 public:
  // Takes the selection on the display named `display` (the closing
  // window's) with `text`. Returns once it is the owner.
  static void Keep(const std::string& display, std::shared_ptr<const std::string> text);
  ~clipboardKeeper();

 private:
  explicit clipboardKeeper(std::string display) : display_(std::move(display)) {}
  bool open();
  void keep(std::shared_ptr<const std::string> text);
  void run();

  const std::string display_;
  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};
  ::Window win_ = 0;
  atomSet atoms_{};
  int wakeFD_ = -1;
  std::mutex mu_;
  clipboardOffer offer_;  // guarded by mu_
};

class x11Window final : public driver {
 public:
  explicit x11Window(callbacks& cb) : cb_(cb) {}
  ~x11Window() override { closeConnection(); }

  void run(std::vector<Option> opts, const std::function<void()>& created);

  // driver
  void Configure(std::vector<Option> opts) override;
  void EditorStateChanged(const editorState&, const editorState& now) override { moveSpot(now); }
  eventLoop& Loop() override { return *loop_; }
  base::Result<std::unique_ptr<context>> NewContext() override;
  void Perform(system::Action actions) override;
  void ReadClipboard() override;
  void SetAnimating(bool animating) override { animating_ = animating; }
  void SetCursor(pointer::Cursor c) override;
  void SetInputHint(key::InputHint) override {}
  void ShowTextInput(bool) override {}
  void WriteClipboard(std::string mime, std::string data) override;

 private:
  base::Result<void> init(const std::vector<Option>& opts);
  // Where a window of `size` lies centred on the owner; none while the
  // owner is not shown.
  std::optional<image::Point> centredOn(::Window owner, image::Point size);
  void withdraw();
  void setIcon(const std::vector<IconImage>& sizes);
  void initInput();
  void loadKeymap();
  void openCompose();
  void openInputMethod();
  // Xlib's word that the input-method server went (XNDestroyCallback).
  static void inputMethodGone(XIM im, XPointer self, XPointer);
  // Puts the input method's composition at the editor's caret.
  void moveSpot(const editorState& st);
  std::string imText(XKeyEvent& e);
  std::string keyText(xkb_keycode_t code, xkb_keysym_t sym);
  void runLoop();
  void handle(XEvent& ev);
  void handleXI(XGenericEventCookie& c);
  void handlePointer(const XIDeviceEvent& e, int type);
  void handleKey(XKeyEvent& e);
  void handleConfigure(const XConfigureEvent& e);
  void handleSelectionRequest(const XSelectionRequestEvent& e);
  void handleSelectionNotify(const XSelectionEvent& e);
  void handleProperty(const XPropertyEvent& e);
  void rereadDPI();
  void readSelectionProperty();
  void deliverClipboard(std::string text);
  void requestSelection(Atom target);
  void endRead();
  // The timer for the earliest selection deadline, and what is past it.
  void armDeadlines();
  void expireDeadlines();
  void handOverClipboard();
  void updateMode();
  void sendConfig();
  void draw(bool sync);
  void destroy(std::optional<base::Error> err);
  void closeConnection();
  unit::Metric metric() const;
  xiPen* penDevice(int sourceid);
  void endPen(pointer::ID id, const XIDeviceEvent* e);
  void netWMState(bool add, Atom a, Atom b);
  image::Rectangle monitorBounds();
  void process(pointer::Event e) { loop_->ProcessEvent(event::Event(std::move(e))); }

  callbacks& cb_;
  std::shared_ptr<eventLoop> loop_;
  int wakeFD_ = -1;
  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};
  ::Window win_ = 0;
  Visual* visual_ = nullptr;
  atomSet atoms_{};
  double dpi_ = kDefaultDPI;
  Config config_;
  // Where the window was made to open, for the window manager's placement.
  std::optional<image::Point> placedAt_;
  bool mapped_ = false;
  // Whether the program was told of the native window: at its first map,
  // once a window manager has framed and placed it.
  bool viewSent_ = false;
  bool animating_ = false;
  bool closeRequested_ = false;
  bool destroyed_ = false;

  // Input.
  int xiOpcode_ = -1;
  int xkbEventBase_ = -1;
  bool keymapStale_ = false;
  std::map<int, std::unique_ptr<xiPen>> pens_;  // by source device; null: not a pen
  penState penState_;
  std::optional<pointer::ID> activePen_;
  xkb_context* xkbCtx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* xkbState_ = nullptr;
  // Dead keys and the Compose key, by the locale's compose table, where no
  // input-method server takes the keys; null without a table.
  xkb_compose_state* compose_ = nullptr;
  // The input method's connection, only where an input-method server runs;
  // it then commits the text and xkbcommon only names the keys.
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  XFontSet fontSet_ = nullptr;  // the composition's, over the spot
  bool overSpot_ = false;
  std::optional<XPoint> spot_;  // the last one set

  // Cursors, made on first use.
  std::map<pointer::Cursor, Cursor> cursors_;
  Cursor blank_ = 0;
  pointer::Cursor cursor_ = pointer::CursorDefault;

  // Clipboard: what this window offers, and the reading in progress.
  clipboardOffer offer_;
  bool reading_ = false;
  bool readingIncr_ = false;
  Atom readTarget_ = 0;
  base::SteadyTime readDeadline_;
  std::string incoming_;
  std::shared_ptr<timerWake> timerWake_ = std::make_shared<timerWake>();
  base::TimerHandle timer_;
  std::optional<base::SteadyTime> timerAt_;
  // The clipboard manager's answer to the hand-over at the end, if asked,
  // and whether it took the text.
  bool savingClipboard_ = false;
  bool savedClipboard_ = false;
  base::SteadyTime saveDeadline_;
};

void x11Window::run(std::vector<Option> opts, const std::function<void()>& created) {
  wakeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int fd = wakeFD_;
  loop_ = std::make_shared<eventLoop>(&cb_, [fd] {
    // Called with the loop's lock held: a non-blocking write that cannot
    // fail short of a counter overflow, which a wake-up does not need.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  });
  cb_.SetDriver(this);
  {
    std::lock_guard lk(timerWake_->mu);
    timerWake_->fd = wakeFD_;
  }
  auto r = init(opts);
  created();
  if (!r) {
    // The end first: a wake-up after it writes to no descriptor.
    loop_->ProcessEvent(DestroyEvent{r.error()});
    closeConnection();
    return;
  }
  Configure(std::move(opts));
  XMapWindow(dpy_, win_);
  SetCursor(pointer::CursorDefault);
  runLoop();
}

base::Result<void> x11Window::init(const std::vector<Option>& opts) {
  if (wakeFD_ < 0) return base::Fail(base::Errorf("eventfd failed: {}", std::strerror(errno)));
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return base::Fail("XOpenDisplay failed: no X display (DISPLAY is not set)");
  // The pause between attempts is the server's time, not the program's: the
  // real clock.
  int attempts = 0, err = 0;
  dpy_ = connectRetrying(
      base::Clock::Real(),
      [&] {
        errno = 0;
        ::Display* d = XOpenDisplay(nullptr);
        if (d == nullptr) err = errno;
        return d;
      },
      &attempts);
  if (dpy_ == nullptr) {
    return base::Fail(base::Errorf("XOpenDisplay failed: cannot connect to the X display \"{}\" ({} attempts{})", name,
                                   attempts, err != 0 ? std::string(", last: ") + std::strerror(err) : ""));
  }
  if (attempts > 1) base::log::Warn(fmt::format("ruvo: connected to the X display at attempt {}", attempts));
  xconn::Guard(dpy_, &lost_);
  xconn::TolerateErrors(dpy_);
  atoms_.intern(dpy_);
  if (const char* rm = XResourceManagerString(dpy_)) {
    if (auto d = parseXftDPI(rm)) dpi_ = *d;
  }
  const int screen = DefaultScreen(dpy_);
  // A new Xft.dpi (the resource manager's property on the root) rescales the
  // open window too.
  XSelectInput(dpy_, RootWindow(dpy_, screen), PropertyChangeMask);
  visual_ = DefaultVisual(dpy_, screen);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(dpy_, screen);
  attrs.event_mask = ExposureMask | StructureNotifyMask | FocusChangeMask | KeyPressMask | KeyReleaseMask |
                     PropertyChangeMask;
  // Made at its first size: a resize right after would draw twice.
  Config first;
  for (const auto& o : opts) o(metric(), first);
  const unsigned w = first.Size.X > 0 ? first.Size.X : 1, h = first.Size.Y > 0 ? first.Size.Y : 1;
  const auto owner = static_cast<::Window>(first.Owner);
  std::optional<image::Point> at;
  if (owner != 0) at = centredOn(owner, {static_cast<int>(w), static_cast<int>(h)});
  win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), at ? at->X : 0, at ? at->Y : 0, w, h, 0, CopyFromParent,
                       InputOutput, visual_, CWBackPixel | CWEventMask, &attrs);
  if (win_ == 0) return base::Fail("XCreateWindow failed");
  config_.Size = {static_cast<int>(w), static_cast<int>(h)};
  XSetWMProtocols(dpy_, win_, &atoms_.WM_DELETE_WINDOW, 1);
  const long pid = getpid();
  XChangeProperty(dpy_, win_, atoms_._NET_WM_PID, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // The desktop finds the program's launcher and icon by its class.
  std::string instance = first.AppName.empty() ? "ruvo" : first.AppName;
  std::string klass = first.AppClass.empty() ? "Ruvo" : first.AppClass;
  XClassHint cls{instance.data(), klass.data()};
  XSetClassHint(dpy_, win_, &cls);
  if (first.Icon != nullptr) setIcon(*first.Icon);
  const Atom type = owner != 0 ? atoms_._NET_WM_WINDOW_TYPE_DIALOG : atoms_._NET_WM_WINDOW_TYPE_NORMAL;
  XChangeProperty(dpy_, win_, atoms_._NET_WM_WINDOW_TYPE, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
  if (owner != 0) XSetTransientForHint(dpy_, win_, owner);
  placedAt_ = at;
  initInput();
  return base::Ok();
}

std::optional<image::Point> x11Window::centredOn(::Window owner, image::Point size) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy_, owner, &a) || a.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(dpy_, owner, a.root, 0, 0, &x, &y, &child)) return std::nullopt;
  image::Point at{x + (a.width - size.X) / 2, y + (a.height - size.Y) / 2};
  // A window manager puts its frame's top-left where the window asks to be
  // (north-west gravity): with a frame like the owner's, the window itself
  // then lies centred.
  if (const Atom extents = XInternAtom(dpy_, "_NET_FRAME_EXTENTS", True); extents != None) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, owner, extents, 0, 4, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data != nullptr && format == 32 && n == 4) {
      const auto* e = reinterpret_cast<const long*>(data);  // left, right, top, bottom
      at.X -= static_cast<int>(e[0]);
      at.Y -= static_cast<int>(e[2]);
    }
    if (data != nullptr) XFree(data);
  }
  return at;
}

void x11Window::setIcon(const std::vector<IconImage>& sizes) {
  // Width, height, then ARGB pixels, one "long" each as Xlib passes
  // 32-bit properties.
  std::vector<unsigned long> data;
  for (const auto& im : sizes) {
    const size_t n = static_cast<size_t>(im.Width) * static_cast<size_t>(im.Height);
    if (im.Width <= 0 || im.Height <= 0 || im.RGBA.size() != n * 4) continue;
    data.push_back(static_cast<unsigned long>(im.Width));
    data.push_back(static_cast<unsigned long>(im.Height));
    for (size_t i = 0; i < n; i++) {
      const uint8_t* p = &im.RGBA[i * 4];
      data.push_back(static_cast<unsigned long>(p[3]) << 24 | static_cast<unsigned long>(p[0]) << 16 |
                     static_cast<unsigned long>(p[1]) << 8 | p[2]);
    }
  }
  if (data.empty()) return;
  XChangeProperty(dpy_, win_, atoms_._NET_WM_ICON, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

void x11Window::initInput() {
  {
    auto ext = xconn::UseExtensions();
    int event = 0, error = 0;
    if (XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &event, &error)) {
      int major = 2, minor = 2;
      if (XIQueryVersion(dpy_, &major, &minor) != Success) xiOpcode_ = -1;
    } else {
      xiOpcode_ = -1;
    }
    if (xiOpcode_ >= 0) {
      std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
      for (int t : {XI_ButtonPress, XI_ButtonRelease, XI_Motion, XI_Leave}) XISetMask(bits.data(), t);
      XISelectEvents(dpy_, win_, &mask, 1);
    } else {
      base::log::Warn("ruvo: no XInput2; the window takes no pointer input");
    }
    // Held keys repeat as presses alone, as on other platforms.
    XkbSetDetectableAutoRepeat(dpy_, True, nullptr);
    // A layout switch (setxkbmap) or a remapped key comes as XKB events,
    // not as the core MappingNotify.
    int xkbOpcode = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy_, &xkbOpcode, &xkbEventBase_, &xkbError, &major, &minor)) {
      const unsigned long mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(dpy_, XkbUseCoreKbd, mask, mask);
    } else {
      xkbEventBase_ = -1;
    }
  }
  xkbCtx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  loadKeymap();
  {
    // The input method's records live with the connection's extensions.
    auto ext = xconn::UseExtensions();
    openInputMethod();
  }
  if (ic_ == nullptr && xkbCtx_ != nullptr) openCompose();
}

// The table of the user's locale, as the environment names it (the program
// itself may run in another character type).
void x11Window::openCompose() {
  const char* locale = nullptr;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    locale = std::getenv(var);
    if (locale != nullptr && *locale != '\0') break;
  }
  if (locale == nullptr || *locale == '\0') locale = "C";
  xkb_compose_table* table = xkb_compose_table_new_from_locale(xkbCtx_, locale, XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (table == nullptr) return;
  compose_ = xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS);
  xkb_compose_table_unref(table);
}

// The text input methods compose is in the program's character type, which
// Xlib takes from the C library: the environment's, unless the program chose
// one. Only the character type: numbers keep the program's format.
void useEnvironmentCharacterType() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    if (current != nullptr && std::strcmp(current, "C") != 0) return;
    if (std::setlocale(LC_CTYPE, "") == nullptr || !XSupportsLocale()) std::setlocale(LC_CTYPE, "C");
  });
}

void x11Window::openInputMethod() {
  // Xlib's own input method (no server) adds nothing but dead keys and the
  // Compose key, which xkbcommon's compose table serves (openCompose); a
  // server is named by XMODIFIERS ("@im=ibus").
  const char* mods = std::getenv("XMODIFIERS");
  if (mods == nullptr) return;
  const std::string_view m(mods);
  if (m.find("@im=") == std::string_view::npos || m.find("@im=none") != std::string_view::npos) return;
  useEnvironmentCharacterType();
  if (XSetLocaleModifiers("") == nullptr) return;
  im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
  if (im_ == nullptr) return;
  // A server that is restarted or crashes takes its input method and the
  // window's context with it.
  XIMCallback gone{reinterpret_cast<XPointer>(this), &x11Window::inputMethodGone};
  XSetIMValues(im_, XNDestroyCallback, &gone, nullptr);
  // Over the spot where the server offers it: its composition and candidates
  // then follow the caret (see EditorStateChanged). It draws the composition
  // in a font set of the window's.
  XIMStyles* styles = nullptr;
  bool overSpot = false;
  if (XGetIMValues(im_, XNQueryInputStyle, &styles, nullptr) == nullptr && styles != nullptr) {
    for (unsigned short i = 0; i < styles->count_styles; i++) {
      overSpot |= styles->supported_styles[i] == (XIMPreeditPosition | XIMStatusNothing);
    }
    XFree(styles);
  }
  if (overSpot) {
    char** missing = nullptr;
    int nMissing = 0;
    char* fallback = nullptr;
    fontSet_ =
        XCreateFontSet(dpy_, "-*-*-medium-r-normal--14-*-*-*-*-*-*-*,*", &missing, &nMissing, &fallback);
    if (missing != nullptr) XFreeStringList(missing);
  }
  if (fontSet_ != nullptr) {
    XPoint at{0, 0};
    XVaNestedList preedit = XVaCreateNestedList(0, XNSpotLocation, &at, XNFontSet, fontSet_, nullptr);
    ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditPosition | XIMStatusNothing, XNClientWindow, win_,
                    XNFocusWindow, win_, XNPreeditAttributes, preedit, nullptr);
    XFree(preedit);
    overSpot_ = ic_ != nullptr;
  }
  if (ic_ == nullptr) {
    ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win_,
                    XNFocusWindow, win_, nullptr);
  }
  if (ic_ == nullptr) {
    XCloseIM(im_);
    im_ = nullptr;
    return;
  }
  // The input method may want more events of the window than it has.
  long filter = 0;
  if (XGetICValues(ic_, XNFilterEvents, &filter, nullptr) == nullptr && filter != 0) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, win_, &attrs);
    XSelectInput(dpy_, win_, attrs.your_event_mask | filter);
  }
  if (overSpot_) moveSpot(cb_.EditorState());
}

void x11Window::inputMethodGone(XIM, XPointer self, XPointer) {
  // Xlib has freed both already; keys type through xkbcommon from now on.
  auto* w = reinterpret_cast<x11Window*>(self);
  w->ic_ = nullptr;
  w->im_ = nullptr;
  w->overSpot_ = false;
  w->spot_.reset();
  if (w->compose_ == nullptr && w->xkbCtx_ != nullptr) w->openCompose();
}

void x11Window::moveSpot(const editorState& st) {
  if (ic_ == nullptr || !overSpot_) return;
  const image::Point p = st.CaretPoint();
  const auto clamp = [](int v) { return static_cast<short>(std::clamp(v, -32768, 32767)); };
  XPoint at{clamp(p.X), clamp(p.Y)};
  if (spot_ && spot_->x == at.x && spot_->y == at.y) return;
  spot_ = at;
  {
    // The input method's records live with the connection's extensions.
    auto ext = xconn::UseExtensions();
    XVaNestedList preedit = XVaCreateNestedList(0, XNSpotLocation, &at, nullptr);
    XSetICValues(ic_, XNPreeditAttributes, preedit, nullptr);
    XFree(preedit);
  }
  XFlush(dpy_);
}

std::string x11Window::imText(XKeyEvent& e) {
  char stack[64];
  std::string heap;
  char* buf = stack;
  int size = sizeof stack;
  KeySym sym = 0;
  Status status = 0;
  auto ext = xconn::UseExtensions();
  int n = Xutf8LookupString(ic_, &e, buf, size, &sym, &status);
  if (status == XBufferOverflow) {
    heap.resize(static_cast<size_t>(n) + 1);
    buf = heap.data();
    size = static_cast<int>(heap.size());
    n = Xutf8LookupString(ic_, &e, buf, size, &sym, &status);
  }
  if ((status != XLookupChars && status != XLookupBoth) || n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The text of a key press: a dead key or the Compose key starts a sequence
// that types nothing until the key that ends it, which types what the
// sequence makes ("´" then "e": "é"); a key that ends no sequence cancels it
// and types nothing. Every other key types what the layout gives it.
std::string x11Window::keyText(xkb_keycode_t code, xkb_keysym_t sym) {
  char buf[64];
  if (compose_ != nullptr && xkb_compose_state_feed(compose_, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
    switch (xkb_compose_state_get_status(compose_)) {
      case XKB_COMPOSE_COMPOSING:
        return "";
      case XKB_COMPOSE_CANCELLED:
        xkb_compose_state_reset(compose_);
        return "";
      case XKB_COMPOSE_COMPOSED: {
        int n = xkb_compose_state_get_utf8(compose_, buf, sizeof buf);
        if (n <= 0) n = xkb_keysym_to_utf8(xkb_compose_state_get_one_sym(compose_), buf, sizeof buf) - 1;
        xkb_compose_state_reset(compose_);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
        return std::string(buf, static_cast<size_t>(n));
      }
      case XKB_COMPOSE_NOTHING:
        break;
    }
  }
  const int n = xkb_state_key_get_utf8(xkbState_, code, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

void x11Window::loadKeymap() {
  if (xkbCtx_ == nullptr) return;
  if (xkbState_ != nullptr) xkb_state_unref(xkbState_);
  if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
  xkbState_ = nullptr;
  keymap_ = nullptr;
  {
    auto ext = xconn::UseExtensions();
    xcb_connection_t* conn = XGetXCBConnection(dpy_);
    if (xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                    nullptr) == 1) {
      const int32_t dev = xkb_x11_get_core_keyboard_device_id(conn);
      if (dev >= 0) keymap_ = xkb_x11_keymap_new_from_device(xkbCtx_, conn, dev, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
  }
  // Without the server's keymap the keys keep their names; text follows a
  // US layout.
  if (keymap_ == nullptr) keymap_ = xkb_keymap_new_from_names(xkbCtx_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap_ != nullptr) xkbState_ = xkb_state_new(keymap_);
}

// A window manager that manages the window lets go of it before it goes.
// It restores the window's own place and size as it lets go; when the window
// is simply destroyed, it does so later, by the window's id, and the X server
// gives a closed connection's ids to the next connection: a window opened
// right after this one closed could take its id, and with it this one's place
// and size. Waits (boundedly) until the window manager reports the window
// withdrawn (WM_STATE withdrawn or gone) or has given it back to the root.
void x11Window::withdraw() {
  const ::Window root = DefaultRootWindow(dpy_);
  {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    auto ext = xconn::UseExtensions();
    const bool managed = XGetWindowProperty(dpy_, win_, atoms_.WM_STATE, 0, 2, False, AnyPropertyType, &type,
                                            &format, &n, &after, &data) == Success &&
                         type != None;
    if (data != nullptr) XFree(data);
    if (!managed) return;  // no window manager holds it
    XWithdrawWindow(dpy_, win_, DefaultScreen(dpy_));
    XFlush(dpy_);
  }
  struct match {
    ::Window win, root;
    Atom state;
  } m{win_, root, atoms_.WM_STATE};
  auto released = [](Display*, XEvent* ev, XPointer arg) -> Bool {
    const auto* m = reinterpret_cast<const match*>(arg);
    if (ev->type == ReparentNotify) {
      return ev->xreparent.window == m->win && ev->xreparent.parent == m->root ? True : False;
    }
    return ev->type == PropertyNotify && ev->xproperty.window == m->win && ev->xproperty.atom == m->state
               ? True
               : False;
  };
  const auto deadline = std::chrono::steady_clock::now() + kWithdrawWait;
  const int xfd = ConnectionNumber(dpy_);
  for (;;) {
    XEvent ev;
    bool done = false;
    {
      auto ext = xconn::UseExtensions();
      while (XCheckIfEvent(dpy_, &ev, released, reinterpret_cast<XPointer>(&m))) {
        if (ev.type == ReparentNotify) {
          done = true;
          continue;
        }
        // Withdrawn: the property deleted or its state 0.
        if (ev.xproperty.state == PropertyDelete) {
          done = true;
          continue;
        }
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, win_, atoms_.WM_STATE, 0, 2, False, AnyPropertyType, &type, &format, &n,
                               &after, &data) == Success) {
          done |= type == None || (format == 32 && n >= 1 && reinterpret_cast<const long*>(data)[0] == 0);
        }
        if (data != nullptr) XFree(data);
      }
    }
    if (done || lost_) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fd{xfd, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
  }
}

void x11Window::closeConnection() {
  {
    auto ext = xconn::UseExtensions();
    if (ic_ != nullptr) XDestroyIC(ic_);
    if (im_ != nullptr) XCloseIM(im_);
  }
  if (fontSet_ != nullptr && !lost_) XFreeFontSet(dpy_, fontSet_);
  ic_ = nullptr;
  im_ = nullptr;
  fontSet_ = nullptr;
  if (compose_ != nullptr) xkb_compose_state_unref(compose_);
  compose_ = nullptr;
  if (xkbState_ != nullptr) xkb_state_unref(xkbState_);
  if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
  if (xkbCtx_ != nullptr) xkb_context_unref(xkbCtx_);
  xkbState_ = nullptr;
  keymap_ = nullptr;
  xkbCtx_ = nullptr;
  if (dpy_ != nullptr) {
    if (!lost_) {
      for (auto& [shape, c] : cursors_) XFreeCursor(dpy_, c);
      if (blank_ != 0) XFreeCursor(dpy_, blank_);
      if (win_ != 0) {
        withdraw();
        XDestroyWindow(dpy_, win_);
      }
    }
    xconn::Close(dpy_);
    dpy_ = nullptr;
  }
  cursors_.clear();
  blank_ = 0;
  win_ = 0;
  if (timer_ != nullptr) timer_->Stop();
  timer_.reset();
  {
    std::lock_guard lk(timerWake_->mu);
    timerWake_->fd = -1;
  }
  if (wakeFD_ >= 0) close(wakeFD_);
  wakeFD_ = -1;
}

// ---- Loop -------------------------------------------------------------------

void x11Window::runLoop() {
  const int xfd = ConnectionNumber(dpy_);
  while (!destroyed_) {
    // Everything Xlib has read or can read now is handled before waiting:
    // poll sees only the socket, not Xlib's queue.
    while (!destroyed_ && !lost_ && !closeRequested_) {
      XEvent ev;
      {
        // Reading converts extension events through the extension
        // libraries' lists, which a closing connection changes. XNextEvent
        // does not block here: an event is queued.
        auto ext = xconn::UseExtensions();
        if (XPending(dpy_) <= 0) break;
        XNextEvent(dpy_, &ev);
        // The input method takes the events it composes from.
        if (ic_ != nullptr && XFilterEvent(&ev, None)) continue;
      }
      handle(ev);
    }
    if (lost_) {
      destroy(base::Error("app: the X server connection was lost"));
      break;
    }
    if (closeRequested_) {
      destroy(std::nullopt);
      break;
    }
    if (destroyed_) break;
    // The wait for the next frame, to the microsecond: a millisecond more
    // would come on top of what a person waits for.
    timespec wait{};
    bool timed = false;
    if (animating_ && mapped_) {
      const auto now = std::chrono::steady_clock::now();
      const auto due = cb_.Pacer().Due();
      if (now >= due) {
        draw(false);
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::microseconds>(due - now);
      wait.tv_sec = static_cast<time_t>(left.count() / 1000000);
      wait.tv_nsec = static_cast<long>(left.count() % 1000000 * 1000);
      timed = true;
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    if (ppoll(fds, 2, timed ? &wait : nullptr, nullptr) < 0 && errno != EINTR) {
      destroy(base::Errorf("app: poll failed: {}", std::strerror(errno)));
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n = 0;
      [[maybe_unused]] ssize_t r = read(wakeFD_, &n, sizeof n);
      expireDeadlines();
      loop_->Wakeup();
    }
  }
  if (!lost_) handOverClipboard();
  closeConnection();
}

void x11Window::destroy(std::optional<base::Error> err) {
  if (destroyed_) return;
  destroyed_ = true;
  // The rendering context goes before the window it draws into.
  loop_->ProcessEvent(ViewEvent(X11ViewEvent{}));
  loop_->ProcessEvent(DestroyEvent{std::move(err)});
}

void x11Window::handle(XEvent& ev) {
  if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_) {
    bool got = false;
    {
      auto ext = xconn::UseExtensions();
      got = XGetEventData(dpy_, &ev.xcookie);
    }
    if (got) {
      handleXI(ev.xcookie);
      auto ext = xconn::UseExtensions();
      XFreeEventData(dpy_, &ev.xcookie);
    }
    return;
  }
  if (xkbEventBase_ >= 0 && ev.type == xkbEventBase_) {
    const auto& xe = reinterpret_cast<const XkbAnyEvent&>(ev);
    if (xe.xkb_type == XkbNewKeyboardNotify || xe.xkb_type == XkbMapNotify) {
      // Xlib's own copy serves the input method.
      if (xe.xkb_type == XkbMapNotify) {
        auto ext = xconn::UseExtensions();
        XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&ev));
      }
      // One change comes as several events: read the new keymap once, at
      // the next key.
      keymapStale_ = true;
    }
    return;
  }
  switch (ev.type) {
    case Expose:
      if (ev.xexpose.count == 0) draw(true);
      break;
    case ConfigureNotify:
      handleConfigure(ev.xconfigure);
      break;
    case MapNotify:
      mapped_ = true;
      // A window manager maps the window once it has framed and placed it:
      // only then does the window's place on the screen say where it shows.
      if (!viewSent_) {
        viewSent_ = true;
        loop_->ProcessEvent(ViewEvent(X11ViewEvent{dpy_, win_}));
      }
      break;
    case UnmapNotify:
      mapped_ = false;
      break;
    case FocusIn:
    case FocusOut:
      if (ev.xfocus.mode == NotifyGrab || ev.xfocus.mode == NotifyUngrab) break;
      if (ev.xfocus.detail == NotifyInferior) break;
      if (ic_ != nullptr) {
        auto ext = xconn::UseExtensions();
        if (ev.type == FocusIn) {
          XSetICFocus(ic_);
        } else {
          XUnsetICFocus(ic_);
        }
      }
      // A dead key pressed before the keyboard went elsewhere is forgotten.
      if (compose_ != nullptr) xkb_compose_state_reset(compose_);
      if ((ev.type == FocusIn) != config_.Focused) {
        config_.Focused = ev.type == FocusIn;
        sendConfig();
      }
      break;
    case KeyPress:
    case KeyRelease:
      handleKey(ev.xkey);
      break;
    case MappingNotify:
      {
        // Xlib's own copy serves the input method.
        auto ext = xconn::UseExtensions();
        XRefreshKeyboardMapping(&ev.xmapping);
      }
      if (ev.xmapping.request == MappingKeyboard) keymapStale_ = true;
      break;
    case ClientMessage:
      if (ev.xclient.message_type == atoms_.WM_PROTOCOLS &&
          static_cast<Atom>(ev.xclient.data.l[0]) == atoms_.WM_DELETE_WINDOW) {
        closeRequested_ = true;
      }
      break;
    case PropertyNotify:
      handleProperty(ev.xproperty);
      break;
    case SelectionRequest:
      handleSelectionRequest(ev.xselectionrequest);
      break;
    case SelectionNotify:
      handleSelectionNotify(ev.xselection);
      break;
    case SelectionClear:
      if (ev.xselectionclear.selection == atoms_.CLIPBOARD) offer_.text.reset();
      break;
    default:
      break;
  }
}

void x11Window::handleConfigure(const XConfigureEvent& e) {
  const image::Point size{e.width, e.height};
  if (size == config_.Size) return;
  config_.Size = size;
  sendConfig();
  draw(true);
}

void x11Window::sendConfig() {
  Config c = config_;
  c.Decorated = true;  // by the window manager
  loop_->ProcessEvent(ConfigEvent{c});
}

unit::Metric x11Window::metric() const {
  const auto s = static_cast<float>(dpi_ / kDefaultDPI);
  return {s, s};
}

void x11Window::draw(bool sync) {
  if (config_.Size.X == 0 || config_.Size.Y == 0 || destroyed_) return;
  frameEvent f;
  f.Frame.Now = cb_.FrameNow();
  f.Frame.Metric = metric();
  f.Frame.Size = config_.Size;
  f.Sync = sync;
  cb_.Pacer().Started(std::chrono::steady_clock::now());
  loop_->ProcessEvent(f);
  // Back from the delivery once the program has the frame presented (or
  // went on without one).
  cb_.Pacer().Presented(std::chrono::steady_clock::now());
}

// ---- Configuration and actions ----------------------------------------------

void x11Window::Configure(std::vector<Option> opts) {
  if (dpy_ == nullptr || destroyed_) return;
  Config cnf = config_;
  for (const auto& o : opts) o(metric(), cnf);
  const WindowMode oldMode = config_.Mode;
  config_.Title = cnf.Title;
  config_.Decorated = cnf.Decorated;
  config_.MinSize = cnf.MinSize;
  config_.MaxSize = cnf.MaxSize;

  const std::string& t = config_.Title;
  const auto* bytes = reinterpret_cast<const unsigned char*>(t.data());
  XChangeProperty(dpy_, win_, atoms_._NET_WM_NAME, atoms_.UTF8_STRING, 8, PropModeReplace, bytes,
                  static_cast<int>(t.size()));
  XChangeProperty(dpy_, win_, XA_WM_NAME, atoms_.UTF8_STRING, 8, PropModeReplace, bytes,
                  static_cast<int>(t.size()));

  XSizeHints* hints = XAllocSizeHints();
  if (cnf.MinSize.X > 0 || cnf.MinSize.Y > 0) {
    hints->flags |= PMinSize;
    hints->min_width = std::max(cnf.MinSize.X, 1);
    hints->min_height = std::max(cnf.MinSize.Y, 1);
  }
  if (cnf.MaxSize.X > 0 || cnf.MaxSize.Y > 0) {
    hints->flags |= PMaxSize;
    hints->max_width = cnf.MaxSize.X > 0 ? cnf.MaxSize.X : 1 << 15;
    hints->max_height = cnf.MaxSize.Y > 0 ? cnf.MaxSize.Y : 1 << 15;
  }
  if (cnf.Mode == Windowed && cnf.Size.X > 0 && cnf.Size.Y > 0) {
    hints->flags |= PSize;
    hints->width = cnf.Size.X;
    hints->height = cnf.Size.Y;
  }
  if (placedAt_) {
    hints->flags |= PPosition;
    hints->x = placedAt_->X;
    hints->y = placedAt_->Y;
  }
  XSetWMNormalHints(dpy_, win_, hints);
  XFree(hints);

  switch (cnf.Mode) {
    case Windowed:
      if (oldMode == Maximized)
        netWMState(false, atoms_._NET_WM_STATE_MAXIMIZED_VERT, atoms_._NET_WM_STATE_MAXIMIZED_HORZ);
      if (oldMode == Fullscreen) netWMState(false, atoms_._NET_WM_STATE_FULLSCREEN, 0);
      if (oldMode == Minimized) XMapWindow(dpy_, win_);
      if (cnf.Size.X > 0 && cnf.Size.Y > 0 && cnf.Size != config_.Size) {
        XResizeWindow(dpy_, win_, cnf.Size.X, cnf.Size.Y);
      }
      break;
    case Minimized:
      XIconifyWindow(dpy_, win_, DefaultScreen(dpy_));
      break;
    case Maximized:
      netWMState(true, atoms_._NET_WM_STATE_MAXIMIZED_VERT, atoms_._NET_WM_STATE_MAXIMIZED_HORZ);
      break;
    case Fullscreen:
      netWMState(true, atoms_._NET_WM_STATE_FULLSCREEN, 0);
      break;
  }
  config_.Mode = cnf.Mode;
  // Before the first map the size is the window's own; afterwards the
  // server reports it back.
  if (!mapped_ && cnf.Mode == Windowed && cnf.Size.X > 0 && cnf.Size.Y > 0) config_.Size = cnf.Size;
  XFlush(dpy_);
  sendConfig();
}

void x11Window::netWMState(bool add, Atom a, Atom b) {
  if (!mapped_) {
    // The window manager reads the state when the window is mapped.
    std::vector<Atom> st;
    if (add) {
      st.push_back(a);
      if (b != 0) st.push_back(b);
    }
    XChangeProperty(dpy_, win_, atoms_._NET_WM_STATE, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(st.data()), static_cast<int>(st.size()));
    return;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win_;
  ev.xclient.message_type = atoms_._NET_WM_STATE;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = add ? 1 : 0;
  ev.xclient.data.l[1] = static_cast<long>(a);
  ev.xclient.data.l[2] = static_cast<long>(b);
  ev.xclient.data.l[3] = 1;  // a normal application
  XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
}

void x11Window::updateMode() {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  {
    // A round trip reads the events before its reply (see runLoop).
    auto ext = xconn::UseExtensions();
    if (XGetWindowProperty(dpy_, win_, atoms_._NET_WM_STATE, 0, 64, False, XA_ATOM, &type, &format, &n, &after,
                           &data) != Success) {
      return;
    }
  }
  bool full = false, maxV = false, maxH = false;
  if (data != nullptr && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < n; i++) {
      full |= atoms[i] == atoms_._NET_WM_STATE_FULLSCREEN;
      maxV |= atoms[i] == atoms_._NET_WM_STATE_MAXIMIZED_VERT;
      maxH |= atoms[i] == atoms_._NET_WM_STATE_MAXIMIZED_HORZ;
    }
  }
  if (data != nullptr) XFree(data);
  // A minimised window reports itself windowed.
  const WindowMode m = full ? Fullscreen : (maxV && maxH) ? Maximized : Windowed;
  if (m == config_.Mode) return;
  config_.Mode = m;
  sendConfig();
}

// The monitor that holds the window's centre, else the one under the
// pointer, else the first; the whole screen without RandR monitors.
image::Rectangle x11Window::monitorBounds() {
  const int screen = DefaultScreen(dpy_);
  const ::Window root = RootWindow(dpy_, screen);
  std::vector<image::Rectangle> monitors;
  std::optional<image::Point> centre, pointerAt;
  {
    auto ext = xconn::UseExtensions();
    int n = 0;
    if (XRRMonitorInfo* info = XRRGetMonitors(dpy_, root, True, &n); info != nullptr) {
      for (int i = 0; i < n; i++) {
        monitors.push_back({{info[i].x, info[i].y}, {info[i].x + info[i].width, info[i].y + info[i].height}});
      }
      XRRFreeMonitors(info);
    }
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    ::Window child = 0, r = 0;
    if (XTranslateCoordinates(dpy_, win_, root, config_.Size.X / 2, config_.Size.Y / 2, &x, &y, &child)) {
      centre = image::Point{x, y};
    }
    if (XQueryPointer(dpy_, root, &r, &child, &x, &y, &wx, &wy, &mask)) pointerAt = image::Point{x, y};
  }
  for (const auto& at : {centre, pointerAt}) {
    if (!at) continue;
    for (const auto& m : monitors) {
      if (m.Contains(*at)) return m;
    }
  }
  if (!monitors.empty()) return monitors.front();
  return {{0, 0}, {DisplayWidth(dpy_, screen), DisplayHeight(dpy_, screen)}};
}

void x11Window::Perform(system::Action actions) {
  if (dpy_ == nullptr || destroyed_) return;
  for (int bit = 0; bit < 32; bit++) {
    const system::Action a{1u << bit};
    if (!actions.Contain(a)) continue;
    if (a == system::ActionRaise) {
      if (config_.Mode == Minimized) XMapWindow(dpy_, win_);
      XRaiseWindow(dpy_, win_);
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = win_;
      ev.xclient.message_type = atoms_._NET_ACTIVE_WINDOW;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 1;  // from an application
      XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureNotifyMask | SubstructureRedirectMask,
                 &ev);
    } else if (a == system::ActionCenter) {
      if (config_.Mode != Windowed) continue;
      const image::Rectangle m = monitorBounds();
      const int x = m.Min.X + (m.Dx() - config_.Size.X) / 2;
      const int y = m.Min.Y + (m.Dy() - config_.Size.Y) / 2;
      XMoveWindow(dpy_, win_, x, y);
    } else if (a == system::ActionClose) {
      // As a closing request from the window manager: handled by the loop,
      // after whatever called this has returned.
      closeRequested_ = true;
    }
  }
  XFlush(dpy_);
}

void x11Window::SetCursor(pointer::Cursor c) {
  cursor_ = c;
  if (dpy_ == nullptr || destroyed_) return;
  Cursor xc = 0;
  if (c == pointer::CursorNone) {
    if (blank_ == 0) {
      static const char zero[1] = {0};
      Pixmap p = XCreateBitmapFromData(dpy_, win_, zero, 1, 1);
      XColor black{};
      blank_ = XCreatePixmapCursor(dpy_, p, p, &black, &black, 0, 0);
      XFreePixmap(dpy_, p);
    }
    xc = blank_;
  } else {
    auto it = cursors_.find(c);
    if (it == cursors_.end()) {
      {
        // The theme's cursors are made through the Render extension.
        auto ext = xconn::UseExtensions();
        for (const char* name : cursorNames(c)) {
          xc = XcursorLibraryLoadCursor(dpy_, name);
          if (xc != 0) break;
        }
      }
      if (xc == 0) xc = XCreateFontCursor(dpy_, cursorShape(c));
      it = cursors_.emplace(c, xc).first;
    }
    xc = it->second;
  }
  XDefineCursor(dpy_, win_, xc);
  XFlush(dpy_);
}

// ---- Rendering context ------------------------------------------------------

base::Result<std::unique_ptr<context>> x11Window::NewContext() {
  auto fail = [](const base::Error& e) {
    return base::Fail(base::Errorf("NewContext: failed to create a GPU device, tried: {}", e.message()));
  };
  // The graphics driver talks to the X server on this connection without
  // Xlib, and crashes on a reply that never comes once the server is gone.
  // A round trip first finds a server that went away (the connection is
  // then marked lost and this window ends in order); what is left is a loss
  // during the few calls below.
  {
    auto ext = xconn::UseExtensions();
    XSync(dpy_, False);
  }
  if (lost_) return fail(base::Error("the X server connection was lost"));
  auto c = egl::Context::New(dpy_, XVisualIDFromVisual(visual_));
  if (!c) return fail(c.error());
  auto& ctx = *c;
  if (auto r = ctx->CreateSurface(win_); !r) {
    ctx->Release();
    return fail(r.error());
  }
  if (auto r = ctx->MakeCurrent(); !r) {
    ctx->Release();
    return fail(r.error());
  }
  ctx->EnableVSync(true);
  ctx->ReleaseCurrent();
  return std::unique_ptr<context>(
      new glContext(std::move(ctx), dpy_, win_, visual_, DefaultDepth(dpy_, DefaultScreen(dpy_))));
}

// ---- Pointer ----------------------------------------------------------------

xiPen* x11Window::penDevice(int sourceid) {
  auto it = pens_.find(sourceid);
  if (it != pens_.end()) return it->second.get();
  std::unique_ptr<xiPen> pen;
  {
    auto ext = xconn::UseExtensions();
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, sourceid, &n);
    if (info != nullptr && n > 0) {
      std::vector<xiAxis> axes;
      for (int i = 0; i < info->num_classes; i++) {
        if (info->classes[i]->type != XIValuatorClass) continue;
        const auto* v = reinterpret_cast<const XIValuatorClassInfo*>(info->classes[i]);
        char* label = v->label != 0 ? XGetAtomName(dpy_, v->label) : nullptr;
        axes.push_back({v->number, label != nullptr ? label : "", v->min, v->max});
        if (label != nullptr) XFree(label);
      }
      penAxes a = penAxesOf(info->name != nullptr ? info->name : "", axes);
      if (a.isPen()) pen = std::make_unique<xiPen>(std::move(a));
    }
    if (info != nullptr) XIFreeDeviceInfo(info);
  }
  return pens_.emplace(sourceid, std::move(pen)).first->second.get();
}

void x11Window::endPen(pointer::ID id, const XIDeviceEvent* e) {
  auto evs = penState_.events(penSample{.id = id});
  activePen_.reset();
  for (auto& ev : evs) {
    if (e != nullptr) {
      ev.Position = {static_cast<float>(e->event_x), static_cast<float>(e->event_y)};
      ev.Time = std::chrono::milliseconds(e->time);
      ev.Modifiers = x11Modifiers(static_cast<unsigned>(e->mods.effective));
    }
    process(ev);
  }
}

void x11Window::handleXI(XGenericEventCookie& c) {
  switch (c.evtype) {
    case XI_ButtonPress:
    case XI_ButtonRelease:
    case XI_Motion:
      handlePointer(*static_cast<const XIDeviceEvent*>(c.data), c.evtype);
      break;
    case XI_Leave: {
      const auto& e = *static_cast<const XILeaveEvent*>(c.data);
      if (e.detail == XINotifyInferior) break;
      // The pen's proximity ends with it leaving the window: the nearest to
      // "left detection range" XInput2 reports.
      if (activePen_) endPen(*activePen_, nullptr);
      // Whatever the mouse hovered is left: no motion follows outside.
      process(pointer::Event{.Kind = pointer::Leave,
                             .Source = pointer::Source::Mouse,
                             .Time = std::chrono::milliseconds(e.time),
                             .Position = {static_cast<float>(e.event_x), static_cast<float>(e.event_y)},
                             .Modifiers = x11Modifiers(static_cast<unsigned>(e.mods.effective))});
      break;
    }
    default:
      break;
  }
}

void x11Window::handlePointer(const XIDeviceEvent& e, int type) {
  const f32::Point pos{static_cast<float>(e.event_x), static_cast<float>(e.event_y)};
  const base::Duration when = std::chrono::milliseconds(e.time);
  const key::Modifiers mods = x11Modifiers(static_cast<unsigned>(e.mods.effective));
  uint32_t held = 0;
  for (int b = 1; b < std::min(e.buttons.mask_len * 8, 32); b++) {
    if (XIMaskIsSet(e.buttons.mask, b)) held |= 1u << b;
  }
  const bool isButton = type != XI_Motion;
  const auto button = static_cast<unsigned>(e.detail);
  if (isButton) {
    if (auto wheel = x11WheelButton(button)) {
      if (type == XI_ButtonPress) {
        pointer::Event ev{.Kind = pointer::Scroll, .Source = pointer::Source::Mouse, .Time = when};
        for (unsigned b : {1u, 2u, 3u}) {
          if (held & (1u << b)) ev.Buttons = ev.Buttons | x11Button(b);
        }
        ev.Position = pos;
        ev.Scroll = wheelScroll(wheel->first, wheel->second, mods);
        ev.Modifiers = mods;
        process(ev);
      }
      return;
    }
  }
  // The buttons after the event: X reports them as they were before it.
  uint32_t after = held;
  if (isButton && button < 32) {
    if (type == XI_ButtonPress) after |= 1u << button;
    if (type == XI_ButtonRelease) after &= ~(1u << button);
  }
  xiPen* pen = penDevice(e.sourceid);
  const auto id = static_cast<pointer::ID>(e.sourceid);
  if (activePen_ && (pen == nullptr || *activePen_ != id)) endPen(*activePen_, &e);
  if (pen != nullptr) {
    std::vector<std::pair<int, double>> vals;
    const double* v = e.valuators.values;
    for (int i = 0; i < e.valuators.mask_len * 8; i++) {
      if (XIMaskIsSet(e.valuators.mask, i)) vals.emplace_back(i, *v++);
    }
    activePen_ = id;
    for (auto& ev : penState_.events(pen->sample(id, after, vals))) {
      ev.Position = pos;
      ev.Time = when;
      ev.Modifiers = mods;
      process(ev);
    }
    return;
  }
  pointer::Buttons before, now;
  for (unsigned b = 1; b < 32; b++) {
    if (held & (1u << b)) before = before | x11Button(b);
    if (after & (1u << b)) now = now | x11Button(b);
  }
  pointer::Event ev{.Kind = buttonChangeKind(before, now), .Source = pointer::Source::Mouse, .Time = when};
  ev.Buttons = now;
  ev.Position = pos;
  ev.Modifiers = mods;
  process(ev);
}

// ---- Keys and text ----------------------------------------------------------

void x11Window::handleKey(XKeyEvent& e) {
  if (std::exchange(keymapStale_, false)) loadKeymap();
  xkb_keysym_t sym = XKB_KEY_NoSymbol;
  const xkb_keycode_t code = e.keycode;
  if (xkbState_ != nullptr) {
    // The event carries the modifier and group state the key was pressed in.
    xkb_state_update_mask(xkbState_, e.state & 0xff, 0, 0, 0, 0, (e.state >> 13) & 3);
    sym = xkb_state_key_get_one_sym(xkbState_, code);
  }
  constexpr unsigned kEvdevOffset = 8;
  key::Name name = code >= kEvdevOffset ? linuxKeyName(code - kEvdevOffset, sym) : "";
  if (xkbState_ != nullptr) {
    // A letter key goes by the letter the layout in force marks it with, and
    // a letter's place holding a symbol key's symbol by that key.
    const xkb_layout_index_t group = xkb_state_key_get_layout(xkbState_, code);
    const xkb_keysym_t* first = nullptr;
    if (code >= kEvdevOffset && group != XKB_LAYOUT_INVALID &&
        xkb_keymap_key_get_syms_by_level(keymap_, code, group, 0, &first) == 1) {
      if (key::Name byLayout = linuxLayoutKeyName(code - kEvdevOffset, first[0]); !byLayout.empty()) {
        name = std::move(byLayout);
      }
    }
  }
  const bool press = e.type == KeyPress;
  key::Modifiers mods = x11Modifiers(e.state);
  // A modifier key counts as held from its own press to its own release.
  for (const auto& [n, m] :
       {std::pair{key::NameShift, key::ModShift}, std::pair{key::NameCtrl, key::ModCtrl},
        std::pair{key::NameAlt, key::ModAlt}, std::pair{key::NameSuper, key::ModSuper}}) {
    if (name == n) mods = press ? (mods | m) : (mods & ~m);
  }
  if (!name.empty()) {
    loop_->ProcessEvent(event::Event(key::Event{
        .Name = name, .Modifiers = mods, .State = press ? key::State::Press : key::State::Release}));
  }
  if (!press || destroyed_) return;
  // Ctrl, Alt or Super make shortcuts, not text, as on Windows; Ctrl and
  // Alt together stand for AltGr on some keyboards and type.
  const bool ctrl = mods.Contain(key::ModCtrl), alt = mods.Contain(key::ModAlt);
  if (mods.Contain(key::ModSuper) || ctrl != alt) return;
  std::string typed;
  if (ic_ != nullptr) {
    typed = imText(e);
  } else if (xkbState_ != nullptr) {
    typed = keyText(code, sym);
  }
  std::string_view s(typed);
  std::string text;
  while (!s.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s, size);
    if (insertsText(r)) text.append(s.substr(0, size));
    s.remove_prefix(std::max<size_t>(size, 1));
  }
  if (!text.empty()) cb_.EditorInsert(text);
}

// ---- Clipboard --------------------------------------------------------------

void x11Window::WriteClipboard(std::string, std::string data) {
  if (dpy_ == nullptr || destroyed_) return;
  offer_.text = std::make_shared<const std::string>(std::move(data));
  XSetSelectionOwner(dpy_, atoms_.CLIPBOARD, win_, CurrentTime);
  auto ext = xconn::UseExtensions();
  if (XGetSelectionOwner(dpy_, atoms_.CLIPBOARD) != win_) offer_.text.reset();
}

void x11Window::ReadClipboard() {
  if (dpy_ == nullptr || destroyed_) return;
  ::Window owner = None;
  {
    auto ext = xconn::UseExtensions();
    owner = XGetSelectionOwner(dpy_, atoms_.CLIPBOARD);
  }
  if (owner == win_ && offer_.text != nullptr) {
    deliverClipboard(*offer_.text);
    return;
  }
  // A read past its time ends here even before its timer is seen to.
  expireDeadlines();
  if (reading_) return;  // the answer to the request under way serves this one too
  reading_ = true;
  requestSelection(atoms_.UTF8_STRING);
}

void x11Window::requestSelection(Atom target) {
  readingIncr_ = false;
  readTarget_ = target;
  incoming_.clear();
  // The owner's time runs from before the request leaves: its answer, or a
  // clock moved on by it, may come before this thread runs again.
  readDeadline_ = base::DeadlineAfter(cb_.Clock().SteadyNow(), kSelectionTimeout);
  armDeadlines();
  XDeleteProperty(dpy_, win_, atoms_.RUVO_SELECTION);
  XConvertSelection(dpy_, atoms_.CLIPBOARD, target, atoms_.RUVO_SELECTION, win_, CurrentTime);
  XFlush(dpy_);
}

void x11Window::endRead() {
  reading_ = false;
  readingIncr_ = false;
  incoming_.clear();
  armDeadlines();
}

void x11Window::deliverClipboard(std::string text) {
  auto data = std::make_shared<const std::string>(std::move(text));
  transfer::DataEvent e{.Type = kClipboardMIME, .Open = [data] { return transfer::StringReader(*data); }};
  loop_->ProcessEvent(event::Event(std::move(e)));
}

void x11Window::handleSelectionNotify(const XSelectionEvent& e) {
  if (savingClipboard_ && e.selection == atoms_.CLIPBOARD_MANAGER) {
    savingClipboard_ = false;
    savedClipboard_ = e.property != None;
    return;
  }
  if (!reading_ || e.selection != atoms_.CLIPBOARD) return;
  if (e.property == None) {
    // Owners from before UTF-8 offer only Latin-1 text.
    if (readTarget_ == atoms_.UTF8_STRING) {
      requestSelection(XA_STRING);
      return;
    }
    // No owner, or it has no text: nothing arrives.
    endRead();
    return;
  }
  readSelectionProperty();
}

void x11Window::readSelectionProperty() {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  int got = 0;
  {
    auto ext = xconn::UseExtensions();
    got = XGetWindowProperty(dpy_, win_, atoms_.RUVO_SELECTION, 0, kMaxPropertyWords, True, AnyPropertyType,
                             &type, &format, &n, &after, &data);
  }
  if (got != Success) {
    endRead();
    return;
  }
  std::string chunk;
  if (data != nullptr && format == 8) chunk.assign(reinterpret_cast<const char*>(data), n);
  if (data != nullptr) XFree(data);
  if (type == atoms_.INCR) {
    // Deleting the property (above) asks the owner for the first piece.
    readingIncr_ = true;
    incoming_.clear();
    readDeadline_ = base::DeadlineAfter(cb_.Clock().SteadyNow(), kSelectionTimeout);
    armDeadlines();
    return;
  }
  if (readingIncr_) {
    if (!chunk.empty()) {
      incoming_ += chunk;
      readDeadline_ = base::DeadlineAfter(cb_.Clock().SteadyNow(), kSelectionTimeout);
      armDeadlines();
      return;
    }
    chunk = std::move(incoming_);
  }
  endRead();
  if (type != atoms_.UTF8_STRING && type != XA_STRING && !chunk.empty()) return;
  deliverClipboard(type == XA_STRING ? latin1ToUTF8(chunk) : std::move(chunk));
}

// Copied text outlives the window that copied it: the desktop's clipboard
// manager takes a copy (it asks for the text as any requestor does) before
// the window goes; where none runs, or it took nothing, the process keeps
// offering the text (clipboardKeeper).
void x11Window::handOverClipboard() {
  if (offer_.text == nullptr || win_ == 0) return;
  bool manager = false;
  {
    auto ext = xconn::UseExtensions();
    if (XGetSelectionOwner(dpy_, atoms_.CLIPBOARD) != win_) return;
    manager = XGetSelectionOwner(dpy_, atoms_.CLIPBOARD_MANAGER) != None;
  }
  if (manager) {
    const Atom targets[] = {atoms_.UTF8_STRING, XA_STRING};
    XChangeProperty(dpy_, win_, atoms_.RUVO_SAVE_TARGETS, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets), 2);
    savingClipboard_ = true;
    saveDeadline_ = base::DeadlineAfter(cb_.Clock().SteadyNow(), kSelectionTimeout);
    armDeadlines();
    XConvertSelection(dpy_, atoms_.CLIPBOARD_MANAGER, atoms_.SAVE_TARGETS, atoms_.RUVO_SAVE_TARGETS, win_,
                      CurrentTime);
    XFlush(dpy_);
  }
  // Only the selection's own events matter now; the window is gone for its
  // program. Pieces still on their way out finish or time out.
  const int xfd = ConnectionNumber(dpy_);
  while (!lost_ && (savingClipboard_ || !offer_.incr.empty())) {
    for (;;) {
      XEvent ev;
      {
        auto ext = xconn::UseExtensions();
        if (XPending(dpy_) <= 0) break;
        XNextEvent(dpy_, &ev);
      }
      if (ev.type == SelectionRequest) handleSelectionRequest(ev.xselectionrequest);
      if (ev.type == SelectionNotify) handleSelectionNotify(ev.xselection);
      if (ev.type == PropertyNotify && ev.xproperty.window != win_) handleProperty(ev.xproperty);
    }
    if (lost_ || (!savingClipboard_ && offer_.incr.empty())) break;
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t n = 0;
      [[maybe_unused]] ssize_t r = read(wakeFD_, &n, sizeof n);
    }
    expireDeadlines();
  }
  if (lost_ || savedClipboard_ || offer_.text == nullptr) return;
  {
    // Another client may have taken the selection meanwhile.
    auto ext = xconn::UseExtensions();
    if (XGetSelectionOwner(dpy_, atoms_.CLIPBOARD) != win_) return;
  }
  clipboardKeeper::Keep(DisplayString(dpy_), offer_.text);
}

void x11Window::armDeadlines() {
  std::optional<base::SteadyTime> at;
  if (reading_) at = readDeadline_;
  if (savingClipboard_ && (!at || saveDeadline_ < *at)) at = saveDeadline_;
  if (auto d = offer_.deadline(); d && (!at || *d < *at)) at = d;
  if (at == timerAt_) return;
  if (timer_ != nullptr) timer_->Stop();
  timer_.reset();
  timerAt_ = at;
  if (!at) return;
  base::Clock& clock = cb_.Clock();
  std::weak_ptr<timerWake> w = timerWake_;
  timer_ = clock.AfterFuncAt(*at, [w] {
    if (auto t = w.lock()) t->wake();
  });
}

void x11Window::expireDeadlines() {
  if (dpy_ == nullptr) return;
  const base::SteadyTime now = cb_.Clock().SteadyNow();
  if (reading_ && now >= readDeadline_) {
    // The owner never answered: a late answer finds no read under way.
    XDeleteProperty(dpy_, win_, atoms_.RUVO_SELECTION);
    reading_ = false;
    readingIncr_ = false;
    incoming_.clear();
  }
  if (savingClipboard_ && now >= saveDeadline_) savingClipboard_ = false;
  offer_.expire(dpy_, now);
  timerAt_.reset();
  armDeadlines();
  XFlush(dpy_);
}

void x11Window::handleProperty(const XPropertyEvent& e) {
  if (e.atom == XA_RESOURCE_MANAGER && e.window == DefaultRootWindow(dpy_)) {
    rereadDPI();
    return;
  }
  if (e.window == win_) {
    if (e.atom == atoms_._NET_WM_STATE) {
      updateMode();
    } else if (e.atom == atoms_.RUVO_SELECTION && e.state == PropertyNewValue && reading_ && readingIncr_) {
      readSelectionProperty();
    }
    return;
  }
  if (offer_.property(dpy_, e, cb_.Clock().SteadyNow())) armDeadlines();
}

void x11Window::handleSelectionRequest(const XSelectionRequestEvent& e) {
  offer_.request(dpy_, atoms_, e, cb_.Clock().SteadyNow());
  armDeadlines();
}

// The window's size and limits follow the new scale, so that it shows the
// same content at the new size, and the next frame is laid out at it.
void x11Window::rereadDPI() {
  double dpi = kDefaultDPI;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER, 0, kMaxPropertyWords, False,
                         XA_STRING, &type, &format, &n, &after, &data) == Success &&
      data != nullptr && format == 8) {
    if (auto d = parseXftDPI(std::string_view(reinterpret_cast<const char*>(data), n))) dpi = *d;
  }
  if (data != nullptr) XFree(data);
  if (dpi == dpi_ || dpi <= 0) return;
  const double ratio = dpi / dpi_;
  dpi_ = dpi;
  auto scale = [ratio](int v) { return v > 0 ? std::max(1, static_cast<int>(std::lround(v * ratio))) : v; };
  // An unbounded side stays so.
  auto scaleMax = [&](int v) { return v < (1 << 15) ? scale(v) : v; };
  config_.MinSize = {scale(config_.MinSize.X), scale(config_.MinSize.Y)};
  config_.MaxSize = {scale(config_.MaxSize.X), scale(config_.MaxSize.Y)};
  if (XSizeHints* hints = XAllocSizeHints(); hints != nullptr) {
    long supplied = 0;
    if (XGetWMNormalHints(dpy_, win_, hints, &supplied)) {
      if (hints->flags & PMinSize) {
        hints->min_width = scale(hints->min_width);
        hints->min_height = scale(hints->min_height);
      }
      if (hints->flags & PMaxSize) {
        hints->max_width = scaleMax(hints->max_width);
        hints->max_height = scaleMax(hints->max_height);
      }
      if (hints->flags & PSize) {
        hints->width = scale(hints->width);
        hints->height = scale(hints->height);
      }
      XSetWMNormalHints(dpy_, win_, hints);
    }
    XFree(hints);
  }
  if (config_.Mode == Windowed) XResizeWindow(dpy_, win_, scale(config_.Size.X), scale(config_.Size.Y));
  XFlush(dpy_);
  sendConfig();
  draw(true);
}

bool clipboardOffer::property(Display* dpy, const XPropertyEvent& e, base::SteadyTime now) {
  if (e.state != PropertyDelete) return false;
  // A requestor took a piece of an incremental transfer: the next one.
  for (auto it = incr.begin(); it != incr.end(); ++it) {
    if (it->requestor != e.window || it->property != e.atom) continue;
    const size_t len = std::min(kMaxSelectionChunk, it->data->size() - it->offset);
    XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                    static_cast<int>(len));
    it->offset += len;
    it->deadline = base::DeadlineAfter(now, kSelectionTimeout);
    if (len == 0) {
      // The empty piece ends it.
      XSelectInput(dpy, it->requestor, NoEventMask);
      incr.erase(it);
    }
    XFlush(dpy);
    return true;
  }
  return false;
}

void clipboardOffer::request(Display* dpy, const atomSet& atoms, const XSelectionRequestEvent& e,
                             base::SteadyTime now) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = e.requestor;
  reply.selection = e.selection;
  reply.target = e.target;
  reply.time = e.time;
  // Old clients name no property: the target's name serves.
  const Atom property = e.property != None ? e.property : e.target;
  reply.property = None;
  if (e.selection == atoms.CLIPBOARD && text != nullptr) {
    if (e.target == atoms.TARGETS) {
      const Atom targets[] = {atoms.TARGETS, atoms.UTF8_STRING, XA_STRING, atoms.TEXT};
      XChangeProperty(dpy, e.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets), 4);
      reply.property = property;
    } else if (e.target == atoms.UTF8_STRING || e.target == XA_STRING || e.target == atoms.TEXT) {
      const Atom type = e.target == XA_STRING ? XA_STRING : atoms.UTF8_STRING;
      // STRING is Latin-1: its requestor would read UTF-8 bytes as other
      // characters.
      const std::shared_ptr<const std::string> data =
          type == XA_STRING ? std::make_shared<const std::string>(utf8ToLatin1(*text)) : text;
      if (data->size() > kMaxSelectionChunk) {
        // In pieces: announce the size, then a piece each time the
        // requestor deletes the property.
        const long size = static_cast<long>(data->size());
        XSelectInput(dpy, e.requestor, PropertyChangeMask);
        XChangeProperty(dpy, e.requestor, property, atoms.INCR, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        incr.push_back({e.requestor, property, type, data, 0, base::DeadlineAfter(now, kSelectionTimeout)});
      } else {
        XChangeProperty(dpy, e.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      }
      reply.property = property;
    }
  }
  XSendEvent(dpy, e.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
}

void clipboardOffer::expire(Display* dpy, base::SteadyTime now) {
  std::erase_if(incr, [&](const outgoingIncr& o) {
    if (now < o.deadline) return false;
    XSelectInput(dpy, o.requestor, NoEventMask);
    return true;
  });
}

void clipboardKeeper::Keep(const std::string& display, std::shared_ptr<const std::string> text) {
  // One keeper for each display; a keeper whose server went is replaced.
  // Keepers are never freed: their threads serve until the process ends.
  static std::mutex mu;
  static auto* keepers = new std::map<std::string, clipboardKeeper*>;
  static auto* gone = new std::vector<clipboardKeeper*>;  // lost, their threads ending
  clipboardKeeper* k = nullptr;
  {
    std::lock_guard lk(mu);
    auto it = keepers->find(display);
    if (it == keepers->end() || it->second->lost_) {
      auto fresh = std::unique_ptr<clipboardKeeper>(new clipboardKeeper(display));
      if (!fresh->open()) {
        base::log::Warn("ruvo: copied text cannot be kept after its window closed");
        return;
      }
      if (it != keepers->end()) gone->push_back(it->second);
      clipboardKeeper* started = fresh.release();
      (*keepers)[display] = started;
      std::thread([started] { started->run(); }).detach();
      it = keepers->find(display);
    }
    k = it->second;
  }
  k->keep(std::move(text));
}

clipboardKeeper::~clipboardKeeper() {
  if (dpy_ != nullptr) xconn::Close(dpy_);
  if (wakeFD_ >= 0) close(wakeFD_);
}

bool clipboardKeeper::open() {
  wakeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFD_ < 0) return false;
  dpy_ = XOpenDisplay(display_.c_str());
  if (dpy_ == nullptr) return false;
  xconn::Guard(dpy_, &lost_);
  xconn::TolerateErrors(dpy_);
  atoms_.intern(dpy_);
  XSetWindowAttributes attrs{};
  win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                       &attrs);
  return win_ != 0;
}

void clipboardKeeper::keep(std::shared_ptr<const std::string> text) {
  {
    std::lock_guard lk(mu_);
    if (lost_) return;
    offer_.text = std::move(text);
    XSetSelectionOwner(dpy_, atoms_.CLIPBOARD, win_, CurrentTime);
    auto ext = xconn::UseExtensions();
    if (XGetSelectionOwner(dpy_, atoms_.CLIPBOARD) != win_) offer_.text.reset();
  }
  // The round trip may have read the keeper's events: its thread looks.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFD_, &one, sizeof one);
}

void clipboardKeeper::run() {
  const int xfd = ConnectionNumber(dpy_);
  base::Clock& clock = base::Clock::Real();
  while (!lost_) {
    for (;;) {
      XEvent ev;
      {
        auto ext = xconn::UseExtensions();
        if (XPending(dpy_) <= 0) break;
        XNextEvent(dpy_, &ev);
      }
      std::lock_guard lk(mu_);
      if (ev.type == SelectionRequest) {
        offer_.request(dpy_, atoms_, ev.xselectionrequest, clock.SteadyNow());
      } else if (ev.type == PropertyNotify) {
        offer_.property(dpy_, ev.xproperty, clock.SteadyNow());
      } else if (ev.type == SelectionClear && ev.xselectionclear.selection == atoms_.CLIPBOARD) {
        // A clear from before the latest Keep does not count.
        auto ext = xconn::UseExtensions();
        if (XGetSelectionOwner(dpy_, atoms_.CLIPBOARD) != win_) offer_.text.reset();
      }
    }
    if (lost_) break;
    int timeout = -1;
    {
      std::lock_guard lk(mu_);
      offer_.expire(dpy_, clock.SteadyNow());
      if (auto at = offer_.deadline()) {
        const auto left = std::max(*at - clock.SteadyNow(), base::Duration::zero());
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
    }
    {
      // Flushing also reads what came meanwhile (a requestor's turn for the
      // next piece, say) off the socket into Xlib's queue, where poll would
      // not see it: that is handled before waiting.
      auto ext = xconn::UseExtensions();
      if (XPending(dpy_) > 0) continue;
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t n = 0;
      [[maybe_unused]] ssize_t r = read(wakeFD_, &n, sizeof n);
    }
  }
  // The connection stays guarded: a Keep that comes before the keeper is
  // replaced finds it lost and does nothing.
}

std::optional<base::SteadyTime> clipboardOffer::deadline() const {
  std::optional<base::SteadyTime> at;
  for (const auto& o : incr) {
    if (!at || o.deadline < *at) at = o.deadline;
  }
  return at;
}

// ---- Entry ------------------------------------------------------------------

std::jthread newX11Window(callbacks& cb, std::vector<Option> opts) {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  return startWindowThread([&cb, opts = std::move(opts)](const std::function<void()>& created) mutable {
    x11Window w(cb);
    w.run(std::move(opts), created);
  });
}

}  // namespace

Platform Platform::Default() {
  Platform p;
  p.newWindow = newX11Window;
  p.newGPU = [](const gpu::internal::driver::API& api) { return gpu::New(api); };
  p.clock = &base::Clock::Real();
  return p;
}

}  // namespace ruvo::app
