/*
 * Shows the agent's state in a status item, its menu and two windows, and carries the user's
 * choices back to the agent. start() builds the first menu and tray; after that agent events come
 * in on a thread of their own and reach handle_event() through post(), which leads to set_state(),
 * rebuild() or a notification. Clicks and most window callbacks are posted the same way, while
 * sound commands go through the Commands thread. The view's members carry no lock because they are
 * used from main-thread tasks, and posted work holds only a weak pointer, so it does nothing once
 * the menu bar is gone.
 */
#include "menubar/menubar.hpp"

#include <pthread.h>

#include <cmath>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrimon/log.hpp"
#include "menubar/mark.hpp"
#include "menubar/png.hpp"

namespace kestrimon::menubar {
namespace {

#include "menubar/status_icons.inc"

constexpr std::string_view kQuitText = "Quit Kestrimon";

// The percentage as every view of the volume rounds it.
std::string percent_text(float volume) {
    const float whole = protocol::volume_percent(volume);
    char text[64];
    // Adding positive zero turns a negative zero into a plain one, so that the text cannot read
    // "-0%".
    std::snprintf(text, sizeof text, "%.0f%%", static_cast<double>(whole + 0.0f));
    return text;
}

std::string server_text(const agent::Endpoint& endpoint) {
    std::string text = "Listening on " + endpoint.host + ":" + std::to_string(endpoint.port);
    if (!endpoint.tls) {
        text += " (plain HTTP)";
    }
    return text;
}

}  // namespace

// ---- Texts and images ------------------------------------------------------

std::string status_text(const protocol::Message& message) {
    if (const auto* state = std::get_if<protocol::message::State>(&message)) {
        std::string level;
        // Muted wins over the level. A missing mute value counts as not muted, and only when there
        // is no volume either does the text say that there is no control.
        if (state->muted.value_or(false)) {
            level = "muted";
        } else if (state->volume) {
            level = percent_text(*state->volume);
        } else {
            level = "no volume control";
        }
        return state->output.name + " \u2013 " + level;
    }
    if (const auto* error = std::get_if<protocol::message::Error>(&message)) {
        return "Audio error: " + error->message;
    }
    // Any other kind of message has no status text.
    return {};
}

// The title beside the icon is empty while the agent reports a state; every other message shows as
// an exclamation mark.
std::string_view status_title(const protocol::Message& message) {
    return std::holds_alternative<protocol::message::State>(message) ? "" : "!";
}

bool shows_muted(const protocol::Message& message) {
    const auto* state = std::get_if<protocol::message::State>(&message);
    return state != nullptr && state->muted.value_or(false);
}

std::string elide_middle(std::string_view name, std::size_t limit) {
    // Byte offsets of each character's start.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character; every other byte starts one.
        if ((static_cast<unsigned char>(name[i]) & 0xc0) != 0x80) {
            starts.push_back(i);
        }
    }
    // A limit below 3 leaves no room for a character on each side of the ellipsis, so the name is
    // returned whole.
    if (starts.size() <= limit || limit < 3) {
        return std::string(name);
    }
    const std::size_t keep = limit - 1;  // characters around the ellipsis
    const std::size_t head = (keep + 1) / 2;
    const std::size_t tail = keep - head;
    std::string out(name.substr(0, starts[head]));
    out += "\u2026";
    out += name.substr(starts[starts.size() - tail]);
    return out;
}

std::string date_text(std::uint64_t seconds) {
    // The stored value is unsigned 64-bit; one beyond time_t would change its value in the cast
    // below and give a wrong date.
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
        return "?";
    }
    const auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr) {
        return "?";
    }
    char text[64];
    // The day in the computer's own time zone, so the same moment can read as different dates on
    // two machines.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

Image icon(bool muted) {
    // Drawn once per process for each of the two.
    static const auto make = [](bool mute) {
        const std::span<const std::uint8_t> png = mute ? std::span<const std::uint8_t>(kMutedIconPng)
                                                       : std::span<const std::uint8_t>(kNormalIconPng);
        Result<Image, std::string> image = decode_png(png, 2);
        if (!image) {
            log::internal_fault("the embedded status image decodes");
        }
        // The decoded PNG stays the base image; the drawn sizes are added to it as further
        // renditions.
        for (const unsigned size : kStatusSizes) {
            image->renditions.push_back(draw_mark(mute ? Mark::muted : Mark::normal, size));
        }
        return std::move(image).value();
    };
    // Both images are made on the first call, whichever was asked for. Initialisation of function
    // statics happens once even when threads race for it.
    static const Image normal = make(false);
    static const Image mute = make(true);
    return muted ? mute : normal;
}

// ---- The menu --------------------------------------------------------------

BuiltMenu build_menu(Toolkit& toolkit, const agent::Agent& agent, const login::LoginItem& login,
                     const protocol::Message& state, const std::optional<std::string>& server_error) {
    BuiltMenu built{.menu = toolkit.create_menu(), .items = {}};
    Menu& menu = *built.menu;
    Items& items = built.items;

    // The identifiers kept in `items` serve two ends: changing a line's text later, and
    // recognising which item was clicked in on_activate(). Lines that need neither are added
    // without keeping theirs.
    items.status = menu.add_item(status_text(state), false);
    // A server error takes the place of the address line.
    items.server = menu.add_item(server_error ? *server_error : server_text(agent.endpoint()), false);
    menu.add_separator();
    items.pair = menu.add_item("Pair iPhone\u2026", true);

    const std::vector<store::PairedDevice> devices = agent.registry().devices();
    if (devices.empty()) {
        menu.add_item("No paired iPhones", false);
    } else {
        menu.add_heading("Paired iPhones");
        for (const store::PairedDevice& device : devices) {
            Menu& submenu = menu.add_submenu(elide_middle(device.name), true);
            submenu.add_item("Paired " + date_text(device.paired_at), false);
            submenu.add_separator();
            // The entry carries the full device name for the question and the identifier for the
            // revoke; the submenu's own title may have been shortened.
            items.revoke.push_back(
                {.item = submenu.add_item("Revoke\u2026", true), .device_id = device.id, .device_name = device.name});
        }
    }
    menu.add_separator();
    // Can be clicked only when the login item knows its application identifier; the check mark
    // shows the current setting either way.
    items.login = menu.add_check("Launch at Login", login.application_id().has_value(), login.is_enabled());
    menu.add_separator();
    items.quit = menu.add_item(kQuitText, true, 'Q');
    return built;
}

// ---- The running menu bar --------------------------------------------------

MenuBar::MenuBar(Private, Toolkit& toolkit, std::shared_ptr<agent::Agent> agent, login::LoginItem login,
                 protocol::Message state, BuiltMenu menu, std::unique_ptr<StatusItem> tray, bool muted)
    : toolkit_(toolkit),
      agent_(std::move(agent)),
      login_(std::move(login)),
      state_(std::move(state)),
      tray_(std::move(tray)),
      items_(std::move(menu.items)),
      muted_icon_(muted) {}

// The main window's commands go to the agent on a thread of their own: the
// agent may wait on the sound server (for a bounded time), the window must
// not. A volume waiting to be sent is replaced by a newer one, so that a
// dragged slider sends where it is, not every step it passed.
struct MenuBar::Commands {
    explicit Commands(std::shared_ptr<agent::Agent> agent)
        : worker([this, agent = std::move(agent)](std::stop_token stop) {
              for (;;) {
                  protocol::Command command;
                  {
                      std::unique_lock hold(lock);
                      // Returns the predicate's value, so it gives false only when a stop was
                      // requested and the queue is empty. Commands already queued at that moment
                      // are still applied before the thread ends.
                      if (!ready.wait(hold, stop, [&] { return !queue.empty(); })) {
                          return;
                      }
                      command = std::move(queue.front());
                      queue.pop_front();
                  }
                  // Called after the lock is released, so send() on the main thread does not wait
                  // for the sound server.
                  agent->audio().apply(command);
              }
          }) {}

    void send(protocol::Command command) {
        {
            const std::lock_guard hold(lock);
            // Only the last entry is replaced, which keeps the order against other commands.
            // Volume 0.3 followed by 0.5 leaves just 0.5, but volume 0.3, mute, volume 0.5 stay
            // three commands.
            if (std::holds_alternative<protocol::command::SetVolume>(command) && !queue.empty() &&
                std::holds_alternative<protocol::command::SetVolume>(queue.back())) {
                queue.back() = std::move(command);
            } else {
                queue.push_back(std::move(command));
            }
        }
        ready.notify_one();
    }

    // Guards the queue, which the sending thread and the worker share.
    std::mutex lock;
    // The `_any` variant, because the wait that takes a stop token exists only there.
    std::condition_variable_any ready;
    std::deque<protocol::Command> queue;
    std::jthread worker;  // last: stopped and joined before the queue goes
};

// Nothing is stopped by hand: destroying the std::jthread in `events_` requests a stop and joins,
// and that request sets off the cancellation in forward_events().
MenuBar::~MenuBar() = default;

Result<std::shared_ptr<MenuBar>, std::string> MenuBar::start(Toolkit& toolkit, std::shared_ptr<agent::Agent> agent,
                                                             login::LoginItem login, bool pair) {
    if (!toolkit.is_main_thread()) {
        return fail("the menu bar runs on the main thread");
    }
    // The next login should start the agent as it runs now.
    if (const Status refreshed = login.refresh(); !refreshed) {
        // Not fatal: the menu bar starts even when the entry could not be updated.
        log::line("launch at login: cannot update the autostart entry: " + refreshed.error());
    }
    protocol::Message state = agent->audio().state_message();
    BuiltMenu built = build_menu(toolkit, *agent, login, state, std::nullopt);
    const bool muted = shows_muted(state);
    std::unique_ptr<StatusItem> tray =
        toolkit.create_status_item(icon(muted), status_title(state), "Kestrimon", std::move(built.menu));
    if (!tray) {
        log::internal_fault("status item");
    }
    auto bar = std::make_shared<MenuBar>(Private{}, toolkit, std::move(agent), std::move(login), std::move(state),
                                         std::move(built), std::move(tray), muted);
    // Has to come after make_shared: post() relies on weak_from_this(), which yields an empty
    // pointer until a shared_ptr owns the object, and posted events would then be dropped.
    bar->forward_events();
    // Activations only copy the identifier and post the click handling.
    toolkit.set_activation_handler([weak = std::weak_ptr<MenuBar>(bar)](const ItemId& item) {
        if (const auto self = weak.lock()) {
            self->post([item](MenuBar& menubar) { menubar.on_activate(item); });
        }
    });
    if (pair) {
        bar->post([](MenuBar& menubar) { menubar.show_pairing(); });
    }
    // Records the names of the devices paired so far, so that a later revocation can still be told
    // by name.
    bar->remember_devices();
    // Where no tray shows the status item (GNOME without an extension), the
    // main window is the way in.
    toolkit.post_after(kTrayGrace, [weak = std::weak_ptr<MenuBar>(bar)] {
        if (const auto self = weak.lock(); self && !self->toolkit_.tray_available()) {
            log::line("menu bar: no tray has appeared; showing the main window");
            self->show_window();
        }
    });
    return bar;
}

template <class F>
void MenuBar::post(F work) {
    // May be called from any thread that the toolkit's post() accepts, such as the event thread.
    // The strong pointer taken inside the task keeps the menu bar alive until the work is done.
    // The lambda is mutable so that the work may change its own captures.
    toolkit_.post([weak = weak_from_this(), work = std::move(work)]() mutable {
        if (const auto self = weak.lock()) {
            work(*self);
        }
    });
}

void MenuBar::report_server_error(std::string text) {
    post([text = std::move(text)](MenuBar& menubar) {
        menubar.tray_->set_item_text(menubar.items_.server, text);
        // Kept so that rebuild() and window_content() show the error again instead of the address.
        menubar.server_error_ = text;
    });
}

// The "ui-events" thread: forwards each agent event, in order, as one
// main-thread task; a lag is answered by re-reading the state. It runs one
// coroutine on an io_context of its own, waiting in the subscription's
// async_receive, so that dropping the menu bar can cancel that wait.
void MenuBar::forward_events() {
    namespace asio = boost::asio;
    const auto forward = [](MenuBar& bar, agent::EventSubscription& events,
                            std::stop_token stop) -> asio::awaitable<void> {
        // The stop token covers a cancellation that came while no wait was
        // in progress (an event was on its way to this coroutine).
        while (!stop.stop_requested()) {
            // With as_tuple an error comes back as a value rather than as an exception, so a
            // cancelled wait ends the coroutine quietly.
            auto [error, item] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;  // the menu bar is being dropped
            if (auto* event = std::get_if<agent::Event>(&item)) {
                bar.post([event = std::move(*event)](MenuBar& menubar) { menubar.handle_event(event); });
            } else if (std::holds_alternative<agent::Lagged>(item)) {
                // The state is read when the task runs on the main thread, not when the lag is
                // noticed, so it is as fresh as possible.
                bar.post([](MenuBar& menubar) { menubar.set_state(menubar.agent_->audio().state_message()); });
            } else {
                co_return;  // the agent is gone
            }
        }
    };
    // Subscribes before the thread is created, so that the subscription already exists when this
    // method returns.
    agent::EventSubscription subscription = agent_->subscribe();
    auto body = [this, forward](std::stop_token stop, agent::EventSubscription events) {
        asio::io_context io{1};
        asio::cancellation_signal cancel;
        // Only queues the coroutine; it starts in io.run() below. It refers to the `events`
        // parameter of this function, which outlives it because run() returns after the coroutine
        // has finished.
        asio::co_spawn(io, forward(*this, events, stop), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        // Runs on the thread that drops the menu bar; the signal itself is
        // emitted on this thread, where the coroutine runs.
        const std::stop_callback on_stop(stop, [&io, &cancel] {
            // If the stop was requested before the callback was registered, the callback runs at
            // once on this thread; the posted cancellation then waits in the queue until run()
            // starts.
            asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        });
        // Returns when no work is left. On the way out the stop callback goes first, being
        // declared last, so it cannot touch the signal or the context after they are gone.
        io.run();
    };
    try {
        // std::jthread passes its own stop token as the first argument, ahead of the subscription.
        events_ = std::jthread(std::move(body), std::move(subscription));
        ::pthread_setname_np(events_.native_handle(), "ui-events");
    } catch (const std::system_error&) {
        log::internal_fault("spawn ui-events thread");
    }
}

void MenuBar::handle_event(const agent::Event& event) {
    std::visit(
        [this](const auto& e) {
            using Kind = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Kind, agent::event::State>) {
                set_state(e.message);
            } else if constexpr (std::is_same_v<Kind, agent::event::Outputs>) {
                // Stored before the refresh, since window_content() reads the list from the
                // member.
                outputs_ = e.message;
                refresh_window();
            } else if constexpr (std::is_same_v<Kind, agent::event::DevicesChanged>) {
                // The device list is part of the menu's structure, so a change of text is not
                // enough and the menu is built anew.
                rebuild();
            } else if constexpr (std::is_same_v<Kind, agent::event::Paired>) {
                // The window's close notification withdraws the offer. The
                // pairing is told either way: from kestrimon-ctl nobody saw
                // it here, and a window that just vanishes says nothing.
                if (pair_window_) {
                    pair_window_->close();
                }
                notify_paired(e.device_id);
            } else if constexpr (std::is_same_v<Kind, agent::event::Revoked>) {
                notify_revoked(e.device_id);
            } else if constexpr (std::is_same_v<Kind, agent::event::ShowWindow>) {
                show_window();
            } else if constexpr (std::is_same_v<Kind, agent::event::CodesRefused>) {
                toolkit_.notify("Pairing refused",
                                "Too many wrong pairing codes came from " + e.peer +
                                    ". It cannot pair until a new code is made.");
            } else if constexpr (std::is_same_v<Kind, agent::event::Unsaved>) {
                toolkit_.notify("A change to the paired iPhones was not saved",
                                e.error + ". It holds until Kestrimon restarts.");
            }
            // The other events change nothing here.
        },
        event);
}

void MenuBar::set_state(protocol::Message message) {
    const bool muted = shows_muted(message);
    // The image is replaced only when the mute state changes; a moving volume leaves it alone.
    if (muted != muted_icon_) {
        tray_->set_image(icon(muted));
        muted_icon_ = muted;
    }
    tray_->set_title(status_title(message));
    tray_->set_item_text(items_.status, status_text(message));
    // Moved last, after the lines above have read the message, and before the refresh, which takes
    // its content from state_.
    state_ = std::move(message);
    refresh_window();
}

void MenuBar::rebuild() {
    BuiltMenu built = build_menu(toolkit_, *agent_, login_, state_, server_error_);
    tray_->set_menu(std::move(built.menu));
    // The identifiers belong to the menu they were made with, so menu and items are replaced
    // together; with the old ones, text changes and clicks would go by entries of the menu just
    // replaced.
    items_ = std::move(built.items);
    remember_devices();
    refresh_window();
}

// Adds new devices and updates changed names but never removes an entry. That is the point: by the
// time notify_revoked() runs, the registry may no longer list the device.
void MenuBar::remember_devices() {
    for (const store::PairedDevice& device : agent_->registry().devices()) {
        const auto known = std::find_if(device_names_.begin(), device_names_.end(),
                                        [&](const auto& entry) { return entry.first == device.id; });
        if (known == device_names_.end()) {
            device_names_.emplace_back(device.id, device.name);
        } else {
            known->second = device.name;
        }
    }
}

// Says nothing when the device is no longer in the registry, for instance when it was revoked
// before this task ran.
void MenuBar::notify_paired(const std::string& device_id) {
    for (const store::PairedDevice& device : agent_->registry().devices()) {
        if (device.id == device_id) {
            toolkit_.notify("Paired with " + device.name, "It can now control the sound of this computer.");
            return;
        }
    }
}

void MenuBar::notify_revoked(const std::string& device_id) {
    // Revoked from this menu or window: the person just saw it happen.
    if (const auto here = std::find(revoked_here_.begin(), revoked_here_.end(), device_id);
        here != revoked_here_.end()) {
        // Takes out one entry, so one revoke made here silences one event; a later revocation of
        // the same device from elsewhere is announced again.
        revoked_here_.erase(here);
        return;
    }
    remember_devices();  // a device paired and revoked between two rebuilds
    // Stands when the device was never seen in the registry.
    std::string name = "An iPhone";
    for (const auto& [id, known] : device_names_) {
        if (id == device_id) {
            name = "\u201c" + known + "\u201d";
        }
    }
    toolkit_.notify(name + " was revoked", "It has to be paired again to control this computer.");
}

// ---- The main window -------------------------------------------------------

MainViewContent MenuBar::window_content() const {
    // Built afresh from the members, the registry and the login item on each call, so the window
    // gets a complete picture rather than single changes.
    MainViewContent content;
    content.status = status_text(state_);
    if (const auto* state = std::get_if<protocol::message::State>(&state_)) {
        content.current_output = state->output.uid;
        // An output whose volume cannot be set leaves the field empty even if the state carries a
        // value; the status line can still show the percentage. Mute follows the same rule.
        if (state->output.can_set_volume) {
            content.volume = state->volume;
        }
        if (state->output.can_mute) {
            content.muted = state->muted;
        }
    }
    // Until a list of outputs has been received this does not match and the content lists none.
    if (const auto* outputs = std::get_if<protocol::message::Outputs>(&outputs_)) {
        for (const protocol::Output& output : outputs->outputs) {
            content.outputs.push_back({.uid = output.uid, .name = output.name});
        }
    }
    content.server = server_error_ ? *server_error_ : server_text(agent_->endpoint());
    for (const store::PairedDevice& device : agent_->registry().devices()) {
        content.devices.push_back({.id = device.id, .name = device.name, .paired = "Paired " + date_text(device.paired_at)});
    }
    content.login_available = login_.application_id().has_value();
    content.login_enabled = login_.is_enabled();
    return content;
}

void MenuBar::show_window() {
    if (!main_view_) {
        // The window's callbacks only post the work.
        MainViewEvents events{
            .set_volume = [this](float value) { send(protocol::command::SetVolume{.value = value}); },
            .set_muted = [this](bool value) { send(protocol::command::SetMuted{.value = value}); },
            .select_output = [this](const std::string& uid) { send(protocol::command::SelectOutput{.uid = uid}); },
            .pair = [this] { post([](MenuBar& menubar) { menubar.show_pairing(); }); },
            .revoke =
                [this](const std::string& id, const std::string& name) {
                    post([id, name](MenuBar& menubar) { menubar.revoke(id, name); });
                },
            .toggle_login = [this] { post([](MenuBar& menubar) { menubar.toggle_login(); }); },
            .quit = [this] { post([](MenuBar& menubar) { menubar.toolkit_.quit(); }); },
            .closed = [this] { post([](MenuBar& menubar) { menubar.main_window_closed(); }); },
        };
        main_view_ = toolkit_.create_main_view(std::move(events));
        // Without a view the call ends here; as the member stays empty, the next call tries again.
        if (!main_view_) {
            return;
        }
        // Read once when the view is created; from then on the outputs event keeps the list
        // current. It has to be set before window_content() is called below.
        outputs_ = agent_->audio().outputs_message();
    }
    toolkit_.activate_application();
    main_view_->show(window_content());
}

void MenuBar::refresh_window() {
    if (main_view_) {
        main_view_->update(window_content());
    }
}

void MenuBar::send(protocol::Command command) {
    // The worker thread is started by the first command, so a session in which nothing is changed
    // from the window does without it.
    if (!commands_) {
        commands_ = std::make_shared<Commands>(agent_);
    }
    commands_->send(std::move(command));
}

// The agent keeps running. Without a tray nothing on screen shows it, so
// the first close says how to come back.
void MenuBar::main_window_closed() {
    // This runs as a posted task, so the window may have been opened again since the close; then
    // there is nothing to explain.
    if (told_how_to_reopen_ || toolkit_.tray_available() || (main_view_ && main_view_->is_visible())) {
        return;
    }
    told_how_to_reopen_ = true;
    const std::string_view summary = "Kestrimon keeps running";
    const std::string_view body = "Phones can still control the sound. Open Kestrimon from the application menu "
                                  "to show this window again.";
    // Falls back to an alert when the notification could not be delivered.
    if (!toolkit_.notify(summary, body)) {
        toolkit_.alert(summary, body, std::nullopt);
    }
}

void MenuBar::on_activate(const ItemId& item) {
    // Alerts run nested event loops in which the menu may be rebuilt, so a
    // revoke works on copies of its entry, not on the entry itself.
    if (item == items_.pair) {
        show_pairing();
    } else if (item == items_.login) {
        toggle_login();
    } else if (item == items_.quit) {
        toolkit_.quit();
    } else {
        for (const Items::Revoke& entry : items_.revoke) {
            if (entry.item == item) {
                const std::string id = entry.device_id;
                const std::string name = entry.device_name;
                revoke(id, name);
                // Leaves at once: the menu may have been rebuilt during the alert, which replaces
                // items_ and makes the loop's iterators invalid.
                return;
            }
        }
    }
}

void MenuBar::toggle_login() {
    const Status result = login_.is_enabled() ? login_.disable() : login_.enable();
    // Reads the setting back instead of assuming the change worked, so a failed attempt shows the
    // check mark as it really is. Menu and window are updated before any alert opens.
    tray_->set_item_checked(items_.login, login_.is_enabled());
    refresh_window();
    if (result) {
        if (login_.needs_approval()) {
            toolkit_.alert("Allow Kestrimon to start at login", "Turn it on in System Settings, General, Login Items.",
                           std::nullopt);
        }
    } else {
        toolkit_.alert("Cannot change Launch at Login", result.error(), std::nullopt);
    }
}

void MenuBar::revoke(const std::string& device_id, const std::string& device_name) {
    const bool confirmed =
        toolkit_.alert("Revoke \u201c" + device_name + "\u201d?",
                       "The iPhone is disconnected now and has to be paired again to control this computer.", "Revoke");
    if (confirmed) {
        // The menu follows when the agent's devices-changed event arrives.
        revoked_here_.push_back(device_id);
        if (!agent_->registry().revoke(device_id)) {
            // The identifier was noted before the call so that it is in place when the revoked
            // event is handled. If the registry reports that nothing was revoked, the note is
            // withdrawn; left behind, it would swallow the notice of a later revocation made
            // elsewhere.
            std::erase(revoked_here_, device_id);
        }
    }
}

// ---- The pair window -------------------------------------------------------

void MenuBar::show_pairing() {
    if (!toolkit_.is_main_thread()) {
        log::internal_fault("main thread");
    }
    toolkit_.activate_application();
    // One pair window at a time: asking again brings it to the front and keeps its present code
    // instead of beginning a new one.
    if (pair_window_) {
        pair_window_->bring_forward();
        return;
    }
    agent::PairingCode code = agent_->pairing().begin();
    // Copied now because the code is moved into the window before the expiry check is scheduled.
    const auto expires = code.expires;
    // The window's callbacks only post the work.
    PairViewEvents events{
        .closed = [this] { post([](MenuBar& menubar) { menubar.pair_window_closed(); }); },
        .new_code = [this] { post([](MenuBar& menubar) { menubar.new_code(); }); },
        .copy_link = [this] { post([](MenuBar& menubar) { menubar.copy_link(); }); },
    };
    pair_window_.emplace(PairWindow::open(toolkit_, std::move(code), std::move(events)));
    schedule_expiry_check(expires);
}

void MenuBar::schedule_expiry_check(std::chrono::steady_clock::time_point expires) {
    const auto remaining = std::max(expires - toolkit_.now(), std::chrono::steady_clock::duration::zero());
    // The extra 100 ms puts the check just after the expiry, where check_expiry() finds the time
    // reached. A code with 30 s left is looked at after 30.1 s, one already expired after 100 ms.
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining) + std::chrono::milliseconds(100);
    toolkit_.post_after(delay, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->check_expiry();
        }
    });
}

// A check never cancelled: it looks at whatever code the window shows now.
void MenuBar::check_expiry() {
    // After new_code() the check scheduled for the earlier code still fires; it compares against
    // the newer expiry and does nothing until that one has passed.
    if (pair_window_ && toolkit_.now() >= pair_window_->code().expires) {
        pair_window_->show_expired();
    }
}

void MenuBar::new_code() {
    // The window may have gone between the click and this task; beginning a code then would leave
    // an offer that nobody sees.
    if (!pair_window_) {
        return;
    }
    agent::PairingCode code = agent_->pairing().begin();
    const auto expires = code.expires;
    pair_window_->show_code(std::move(code));
    schedule_expiry_check(expires);
}

void MenuBar::copy_link() {
    if (pair_window_) {
        pair_window_->copy_link(toolkit_);
    }
}

void MenuBar::pair_window_closed() {
    // Reopened in the meantime: the window stays.
    if (!pair_window_ || pair_window_->is_visible()) {
        return;
    }
    // Copied before the reset destroys the window that holds it, since the cancellation needs to
    // know which offer is meant.
    const agent::PairingCode offer = pair_window_->code();
    pair_window_.reset();
    // Only the window's own offer: a newer one from kestrimon-ctl stays.
    agent_->pairing().cancel(offer);
}

}  // namespace kestrimon::menubar
