// The application menu: a GMenu menu bar with actions for the own items and for the standard
// items GTK can carry out.
#include "platform/gtk/backend.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace platform::gtk {

namespace {

// Lower-cases byte by byte through unsigned char, because std::tolower on a negative char value is
// undefined; non-ASCII bytes are left as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Maps an accelerator modifier, in any letter case, to GTK's modifier token; a name not listed
// gives nothing, which translate_accelerator reports as an unknown accelerator.
std::optional<std::string> modifier(std::string_view name) {
    std::string n = lower(name);
    if (n == "cmdorctrl" || n == "commandorcontrol")
        return "<Primary>";
    if (n == "ctrl" || n == "control")
        return "<Control>";
    if (n == "cmd" || n == "command" || n == "super" || n == "meta")
        return "<Super>";
    if (n == "alt" || n == "option" || n == "altgr")
        return "<Alt>";
    if (n == "shift")
        return "<Shift>";
    return std::nullopt;
}

// Maps the key part of an accelerator to a GTK key name, trying in turn a single letter or digit,
// the named keys and symbols of the table, and function keys F1 to F24.
std::optional<std::string> key_name(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 36> named{{
        {"\\", "backslash"},
        {"/", "slash"},
        {",", "comma"},
        {".", "period"},
        {";", "semicolon"},
        {"'", "apostrophe"},
        {"[", "bracketleft"},
        {"]", "bracketright"},
        {"-", "minus"},
        {"=", "equal"},
        {"`", "grave"},
        {"plus", "plus"},
        {"space", "space"},
        {"tab", "Tab"},
        {"enter", "Return"},
        {"return", "Return"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"insert", "Insert"},
        {"minus", "minus"},
        {"equal", "equal"},
        {"comma", "comma"},
        {"period", "period"},
        {"slash", "slash"},
        {"backslash", "backslash"},
        {"+", "plus"},
    }};
    // A lone letter or digit is its own GTK key name in lower case, e.g. "O" becomes "o".
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
        return lower(key);
    std::string k = lower(key);
    for (auto& [from, to] : named)
        if (k == from)
            return std::string(to);
    // Needs at least one character after the "f", so std::stoi always gets digits: "F5" gives
    // "F5", while "F0" and "F25" fall out of the range and are refused.
    if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
        int n = std::stoi(k.substr(1));
        if (n >= 1 && n <= 24)
            return "F" + std::to_string(n);
    }
    return std::nullopt;
}

// Allocated once per own menu item and handed to the action's activate handler; the free function
// given to add_action in build_menu deletes it when that handler is disconnected.
struct OwnAction {
    GtkBackend* backend;
    std::string id;
};

// Reports the item's own id to the backend, which passes it on as a menu event.
void activate_own(GSimpleAction*, GVariant*, gpointer data) {
    auto* own = static_cast<OwnAction*>(data);
    own->backend->deliver_menu_event(own->id);
}

// Runs a WebKit editing command in the view of the focused window; with no focused window the item
// does nothing.
void with_focused_view(GtkBackend* backend, const char* command) {
    if (WebWindow* w = backend->focused_window())
        webkit_web_view_execute_editing_command(w->view, command);
}

// Calls action on the focused GtkWindow; with none focused nothing happens.
void with_focused_window(GtkBackend* backend, void (*action)(GtkWindow*)) {
    if (WebWindow* w = backend->focused_window())
        action(w->window);
}

// One row of the table of standard items: the GTK action name, the default label, the default
// shortcut (nullptr: none) and the handler, which receives the backend as its data.
struct Standard {
    StandardItem role;
    const char* action; // empty: GTK has no such item
    const char* label;
    const char* accel;
    GCallback activate;
};

// The unary plus turns the capture-less lambda into a plain function pointer that G_CALLBACK can
// cast; data is the backend pointer that build_menu passes to add_action.
#define ACTION(body)                                                                                         \
    G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {                                               \
        auto* backend = static_cast<GtkBackend*>(data);                                                      \
        body;                                                                                                \
    })

// A function-local static, so the table is built once, on the first call.
const std::array<Standard, 16>& standard_items() {
    static const std::array<Standard, 16> items{{
        {StandardItem::about, "about", "About", nullptr, ACTION(backend->show_about())},
        {StandardItem::services, "", "", nullptr, nullptr},
        {StandardItem::hide, "", "", nullptr, nullptr},
        {StandardItem::hide_others, "", "", nullptr, nullptr},
        {StandardItem::show_all, "", "", nullptr, nullptr},
        {StandardItem::quit, "quit", "Quit", "<Primary>q", ACTION(backend->app_handle().exit(0))},
        {StandardItem::close_window, "close-window", "Close Window", "<Primary>w",
         ACTION(with_focused_window(backend, [](GtkWindow* w) { gtk_window_close(w); }))},
        {StandardItem::undo, "undo", "Undo", "<Primary>z",
         ACTION(with_focused_view(backend, WEBKIT_EDITING_COMMAND_UNDO))},
        {StandardItem::redo, "redo", "Redo", "<Primary><Shift>z",
         ACTION(with_focused_view(backend, WEBKIT_EDITING_COMMAND_REDO))},
        {StandardItem::cut, "cut", "Cut", "<Primary>x",
         ACTION(with_focused_view(backend, WEBKIT_EDITING_COMMAND_CUT))},
        {StandardItem::copy, "copy", "Copy", "<Primary>c",
         ACTION(with_focused_view(backend, WEBKIT_EDITING_COMMAND_COPY))},
        {StandardItem::paste, "paste", "Paste", "<Primary>v",
         ACTION(with_focused_view(backend, WEBKIT_EDITING_COMMAND_PASTE))},
        {StandardItem::select_all, "select-all", "Select All", "<Primary>a",
         ACTION(with_focused_view(backend, WEBKIT_EDITING_COMMAND_SELECT_ALL))},
        {StandardItem::fullscreen, "fullscreen", "Full Screen", "F11",
         ACTION(with_focused_window(backend,
                                    [](GtkWindow* w) {
                                        // A window that is not realized yet has no GdkWindow; it
                                        // then counts as not full screen and is made full screen.
                                        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
                                        if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN))
                                            gtk_window_unfullscreen(w);
                                        else
                                            gtk_window_fullscreen(w);
                                    }))},
        {StandardItem::minimize, "minimize", "Minimize", "<Primary>m",
         ACTION(with_focused_window(backend, [](GtkWindow* w) { gtk_window_iconify(w); }))},
        {StandardItem::maximize, "zoom", "Zoom", nullptr,
         ACTION(with_focused_window(backend,
                                    [](GtkWindow* w) {
                                        // Toggles: a maximized window is restored, any other is
                                        // maximized.
                                        if (gtk_window_is_maximized(w))
                                            gtk_window_unmaximize(w);
                                        else
                                            gtk_window_maximize(w);
                                    }))},
    }};
    return items;
}

#undef ACTION

// The action map takes its own reference, so the action stays alive after the Ref drops this one.
// Adding a name already in the map replaces the earlier action.
void add_action(GtkApplication* app, const char* name, GCallback activate, gpointer data,
                GClosureNotify free) {
    Ref<GSimpleAction> action = Ref<GSimpleAction>::adopt(g_simple_action_new(name, nullptr));
    g_signal_connect_data(action.get(), "activate", activate, data, free, GConnectFlags{});
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
}

// Both lists end with nullptr; passing the empty one removes any accelerator the action had, so a
// rebuilt item without a shortcut loses its old one.
void set_accel(GtkApplication* app, const std::string& action, const char* accel) {
    const char* accels[] = {accel, nullptr};
    const char* none[] = {nullptr};
    gtk_application_set_accels_for_action(app, action.c_str(), accel ? accels : none);
}

} // namespace

// Splits on "+", checks every part before the last as a modifier and the last as a key. Example:
// "Ctrl++" splits into "Ctrl" and "+", giving "<Control>plus"; "CmdOrCtrl+O" gives "<Primary>o".
Result<std::string> translate_accelerator(std::string_view accelerator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The <= lets a trailing empty part be pushed: "Ctrl+" yields "Ctrl" and "", and the empty key
    // is refused below; an empty accelerator yields one empty part.
    while (start <= accelerator.size()) {
        std::size_t plus = accelerator.find('+', start);
        // A "+" right after a separator is the key itself ("Ctrl++").
        if (plus == start && plus != std::string_view::npos && plus + 1 == accelerator.size()) {
            parts.push_back(accelerator.substr(start));
            break;
        }
        if (plus == std::string_view::npos) {
            parts.push_back(accelerator.substr(start));
            break;
        }
        parts.push_back(accelerator.substr(start, plus - start));
        start = plus + 1;
    }
    auto bad = [&] { return fail("unknown accelerator \"" + std::string(accelerator) + "\""); };
    if (parts.empty() || parts.back().empty())
        return bad();
    std::string out;
    // Every part but the last must be a modifier; an accelerator with no "+" has no modifiers at
    // all.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto m = modifier(parts[i]);
        if (!m)
            return bad();
        out += *m;
    }
    auto key = key_name(parts.back());
    if (!key)
        return bad();
    out += *key;
    guint keyval = 0;
    GdkModifierType mods{};
    // A last check that GTK itself parses the composed string; a keyval of 0 means it did not.
    gtk_accelerator_parse(out.c_str(), &keyval, &mods);
    if (keyval == 0)
        return bad();
    return out;
}

// Builds one GMenu per submenu and registers an application action for each item it shows. Own
// items get the names "menu-0", "menu-1" and so on across all submenus, counted from 0 on each
// call, so a rebuild replaces the actions of the previous build.
Result<Ref<GMenu>> build_menu(GtkBackend& backend, const MenuBar& bar, int) {
    GtkApplication* app = backend.application();
    Ref<GMenu> menubar = Ref<GMenu>::adopt(g_menu_new());
    int own_serial = 0;
    for (const Submenu& submenu : bar.submenus) {
        Ref<GMenu> menu = Ref<GMenu>::adopt(g_menu_new());
        // Separators become sections: GTK draws a line between non-empty sections only, so items
        // left out never leave a doubled or dangling separator.
        Ref<GMenu> section = Ref<GMenu>::adopt(g_menu_new());
        // Appends the section only when it holds items, then starts a fresh one. Example:
        // Separator, Separator, Copy appends nothing for the two separators and one section for
        // Copy.
        auto close_section = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
                g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
            section = Ref<GMenu>::adopt(g_menu_new());
        };
        for (const MenuItem& item : submenu.items) {
            if (std::holds_alternative<Separator>(item)) {
                close_section();
            } else if (auto* own = std::get_if<OwnItem>(&item)) {
                std::optional<std::string> accel;
                // One accelerator that cannot be translated ends the whole build with its error,
                // and no menu is returned.
                if (own->accelerator) {
                    auto translated = translate_accelerator(*own->accelerator);
                    if (!translated)
                        return std::unexpected(translated.error());
                    accel = *translated;
                }
                std::string name = "menu-" + std::to_string(own_serial++);
                add_action(app, name.c_str(), G_CALLBACK(activate_own), new OwnAction{&backend, own->id},
                           [](gpointer data, GClosure*) { delete static_cast<OwnAction*>(data); });
                std::string detailed = "app." + name;
                // Also called with nullptr, so that a shortcut left from an earlier build under
                // the same action name is cleared.
                set_accel(app, detailed, accel ? accel->c_str() : nullptr);
                g_menu_append(section.get(), own->label.c_str(), detailed.c_str());
            } else {
                auto& standard = std::get<StandardMenuItem>(item);
                const Standard* s = nullptr;
                for (auto& candidate : standard_items())
                    if (candidate.role == standard.role)
                        s = &candidate;
                // Roles missing from the table, and those with an empty action name such as
                // services or hide, are left out silently.
                if (!s || !*s->action)
                    continue;
                // No free function: the backend pointer is shared by every standard action, and
                // the backend has to outlive them.
                add_action(app, s->action, s->activate, &backend, nullptr);
                std::string detailed = std::string("app.") + s->action;
                set_accel(app, detailed, s->accel);
                std::string label = standard.label ? *standard.label : s->label;
                // Without a label of its own, About and Quit name the product, e.g. "Quit "
                // followed by the product name.
                if (s->role == StandardItem::about && !standard.label)
                    label = "About " + backend.context().product_name;
                if (s->role == StandardItem::quit && !standard.label)
                    label = "Quit " + backend.context().product_name;
                g_menu_append(section.get(), label.c_str(), detailed.c_str());
            }
        }
        close_section();
        g_menu_append_submenu(menubar.get(), submenu.label.c_str(), G_MENU_MODEL(menu.get()));
    }
    return menubar;
}

// Only decorated windows get an in-window menu bar, and none when the desktop shell draws the menu
// bar itself. A previous bar is destroyed before the new one is packed at the top of the box,
// above the view.
void attach_menubar(WebWindow& w, GMenuModel* model) {
    if (!w.decorated)
        return;
    gboolean shell_shows = FALSE;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(w.window)), "gtk-shell-shows-menubar", &shell_shows,
                 nullptr);
    if (shell_shows)
        return;
    if (w.menubar)
        gtk_widget_destroy(w.menubar);
    w.menubar = gtk_menu_bar_new_from_model(model);
    gtk_box_pack_start(w.box, w.menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(w.menubar);
    // The menu bar's height changed, and the window size is the inner size plus that height.
    apply_window_sizes(w);
}

// True when the key event matches a current accelerator of Quit or Close Window. on_key_press lets
// these reach the application before the page.
bool is_reserved_key(GtkApplication* app, const GdkEventKey* event) {
    if (!app)
        return false;
    // Lock keys such as Caps Lock are masked out, so they do not stop a match.
    const GdkModifierType modifiers =
        static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
    for (const char* action : {"app.quit", "app.close-window"}) {
        gchar** accels = gtk_application_get_accels_for_action(app, action);
        bool match = false;
        for (gchar** accel = accels; accel && *accel && !match; ++accel) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(*accel, &key, &mods);
            // Keyvals are compared in lower case: with Caps Lock on, Ctrl+Q arrives as "Q" and
            // still matches "<Primary>q".
            match = key != 0 && gdk_keyval_to_lower(event->keyval) == gdk_keyval_to_lower(key) &&
                    modifiers == mods;
        }
        // gtk_application_get_accels_for_action returns a newly allocated list, freed here on
        // every path.
        g_strfreev(accels);
        if (match)
            return true;
    }
    return false;
}

// Without a parent window the dialog opens with no transient parent.
void GtkBackend::show_about() {
    WebWindow* parent = dialog_parent();
    gtk_show_about_dialog(parent ? parent->window : nullptr, "program-name", m_context.product_name.c_str(),
                          "version", m_context.version.c_str(), "comments", m_context.description.c_str(),
                          "logo", m_icon.get(), nullptr);
}

} // namespace platform::gtk
