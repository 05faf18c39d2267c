// The global-shortcut plugin on X11: a passive key grab on the root window for
// each combination, once per state of the lock keys (none, NumLock, CapsLock, both)
// so that the shortcut works whatever they are. A grab that the X server refuses
// (BadAccess: another client holds the combination) fails the plugin.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/gtk/shortcut_parse.hpp"
#include "platform/plugins.hpp"

namespace tessary::platform {

namespace {

using gtk::KeyCombination;

// Only these bits are compared against a grab's modifiers, so a press made with CapsLock or
// NumLock on still matches its grab.
constexpr unsigned kRelevantMods = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// One grabber per plugin, shared by its init and its page operations, so the built-in shortcut and
// those the pages register sit in one list. It attaches to the X display on the first grab.
class KeyGrabber {
 public:
  using Callback = std::function<void(ShortcutState)>;

  ~KeyGrabber() {
    if (attached_) gdk_window_remove_filter(nullptr, &KeyGrabber::filter, this);
  }

  std::expected<void, std::string> grab(const std::string& text, const KeyCombination& combo, Callback on_event) {
    if (auto r = attach(); !r) return r;
    // Registration is keyed by the text, so a second register of the same text fails here before
    // any X call.
    if (find(text)) return std::unexpected("shortcut " + text + " is already registered");
    KeyCode code = XKeysymToKeycode(display_, combo.keysym);
    // A keysym with no key on the current keyboard map gives keycode 0.
    if (code == 0) return std::unexpected("the key of shortcut " + text + " is not on this keyboard");
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned locks : lock_variants())
      XGrabKey(display_, code, combo.modifiers | locks, root_, False, GrabModeAsync, GrabModeAsync);
    // The pop returns the code of an error raised by any of the grabs, or 0.
    int error = gdk_x11_display_error_trap_pop(gdk);
    if (error != 0) {
      // All variants are released, undoing those that did succeed; errors for the ones never held
      // are ignored in release.
      release(code, combo.modifiers);
      if (error == BadAccess)
        return std::unexpected("shortcut " + text + " is already grabbed by another application (BadAccess)");
      return std::unexpected("shortcut " + text + " could not be grabbed (X error " + std::to_string(error) + ")");
    }
    grabs_.push_back(Grab{text, combo.modifiers, code, std::move(on_event)});
    return {};
  }

  // Returns false when no grab has this text, leaving X untouched.
  bool ungrab(const std::string& text) {
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.text == text; });
    if (it == grabs_.end()) return false;
    release(it->code, it->modifiers);
    grabs_.erase(it);
    return true;
  }

  bool find(const std::string& text) const {
    return std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.text == text; });
  }

 private:
  struct Grab {
    std::string text;
    unsigned modifiers;
    KeyCode code;
    Callback on_event;
  };

  std::expected<void, std::string> attach() {
    if (attached_) return {};
    GdkDisplay* gdk = gdk_display_get_default();
    // Without an X11 GDK display there is no root window to grab on.
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return std::unexpected(std::string("global shortcuts need an X11 display"));
    display_ = gdk_x11_display_get_xdisplay(gdk);
    root_ = DefaultRootWindow(display_);
    numlock_ = numlock_mask();
    // Holding the keys must not look like a stream of presses and releases.
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    // A null window installs the filter for events of every window, so it sees the root window's
    // key events; the destructor removes it only when attached.
    gdk_window_add_filter(nullptr, &KeyGrabber::filter, this);
    attached_ = true;
    return {};
  }

  // With NumLock in modifier row 4 this gives {0, LockMask, Mod2Mask, Mod2Mask|LockMask}: four
  // grabs per shortcut; with no NumLock modifier, two.
  std::vector<unsigned> lock_variants() const {
    std::vector<unsigned> v{0, LockMask};
    if (numlock_) {
      v.push_back(numlock_);
      v.push_back(numlock_ | LockMask);
    }
    return v;
  }

  void release(KeyCode code, unsigned modifiers) {
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned locks : lock_variants()) XUngrabKey(display_, code, modifiers | locks, root_);
    gdk_x11_display_error_trap_pop_ignored(gdk);
  }

  unsigned numlock_mask() const {
    unsigned mask = 0;
    KeyCode numlock = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return 0;
    // When NumLock has no keycode the loop is skipped and the mask stays 0; a match in row i gives
    // 1<<i.
    for (int i = 0; i < 8 && numlock; ++i)
      for (int j = 0; j < map->max_keypermod; ++j)
        if (map->modifiermap[i * map->max_keypermod + j] == numlock) mask = 1u << i;
    XFreeModifiermap(map);
    return mask;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<KeyGrabber*>(data);
    auto* ev = static_cast<XEvent*>(native);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (ev->xkey.window != self->root_) return GDK_FILTER_CONTINUE;
    for (const auto& g : self->grabs_) {
      // A press and its release both come here; with detectable auto-repeat a held key sends no
      // releases until let go.
      if (ev->xkey.keycode == g.code && (ev->xkey.state & kRelevantMods) == g.modifiers) {
        auto callback = g.on_event;  // the callback may change the list of grabs
        callback(ev->type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
        // The loop returns at once, never touching grabs_ again; the event stops here, so GTK does
        // not also handle it.
        return GDK_FILTER_REMOVE;
      }
    }
    return GDK_FILTER_CONTINUE;
  }

  Display* display_ = nullptr;
  ::Window root_ = 0;
  unsigned numlock_ = 0;
  bool attached_ = false;
  std::vector<Grab> grabs_;
};

// The state names the page receives in the event's "state" member.
const char* state_name(ShortcutState s) { return s == ShortcutState::Pressed ? "Pressed" : "Released"; }

}  // namespace

// The shortcut is parsed before anything else, so a bad text fails the build of the plugin rather
// than its init.
std::expected<Plugin, std::string> global_shortcut_plugin(const std::string& shortcut, ShortcutHandler handler) {
  auto combo = gtk::parse_shortcut(shortcut);
  if (!combo) return std::unexpected(combo.error());
  auto grabber = std::make_shared<KeyGrabber>();

  Plugin plugin;
  plugin.name = "global-shortcut";
  // The built-in grab is made at plugin init; the handler is checked on each event, so a null
  // handler leaves the key grabbed but silent.
  plugin.init = [grabber, shortcut, combo = *combo, handler](Application& app) -> std::expected<void, std::string> {
    return grabber->grab(shortcut, combo, [&app, shortcut, handler](ShortcutState state) {
      if (handler) handler(app, shortcut, state);
    });
  };
  // The page's operations: one shortcut at a time. A shortcut the page registers
  // reports its presses and releases to the registering window as the event
  // "global-shortcut" ({shortcut, state}). The application's own shortcut stays.
  plugin.operations = [grabber, builtin = shortcut](OperationTable& table) {
    // The shortcut text is the key of the grab; the label is captured by value, so events go only
    // to the window that registered.
    table.add("plugin:global-shortcut|register",
              [grabber](Application& app, const Caller& caller, const json& args, Reply reply) {
                // A missing or non-string "shortcut" becomes the empty string and is left to
                // parse_shortcut to reject.
                auto text = args.value("shortcut", json()).is_string() ? args["shortcut"].get<std::string>() : "";
                auto combo = gtk::parse_shortcut(text);
                if (!combo) return reply(std::unexpected(combo.error()));
                std::string label = caller.window_label;
                auto r = grabber->grab(text, *combo, [&app, label, text](ShortcutState s) {
                  app.emit("global-shortcut", json{{"shortcut", text}, {"state", state_name(s)}}, label);
                });
                // Success answers null; a taken combination or duplicate text answers with grab's
                // message.
                reply(r ? OperationResult(nullptr) : std::unexpected(r.error()));
              });
    table.add("plugin:global-shortcut|unregister",
              [grabber, builtin](Application&, const Caller&, const json& args, Reply reply) {
                auto text = args.value("shortcut", json()).is_string() ? args["shortcut"].get<std::string>() : "";
                // The application's own shortcut is never released, and an unknown text still
                // answers null.
                if (text != builtin) grabber->ungrab(text);
                reply(nullptr);
              });
    table.add("plugin:global-shortcut|is_registered",
              [grabber](Application&, const Caller&, const json& args, Reply reply) {
                auto text = args.value("shortcut", json()).is_string() ? args["shortcut"].get<std::string>() : "";
                // The built-in shortcut is in the same list, so it reports as registered.
                reply(grabber->find(text));
              });
  };
  return plugin;
}

}  // namespace tessary::platform
