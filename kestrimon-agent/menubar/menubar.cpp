#include "menubar/menubar.hpp"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "menubar/fault.hpp"
#include "menubar/mark.hpp"
#include "menubar/png.hpp"

namespace kestrimon::menubar {
namespace {

#include "menubar/status_icons.inc"

constexpr std::string_view kQuitText = "Quit Kestrimon";

// volume × 100 in single precision, to the nearest whole number with an
// exact half going to the even neighbour.
std::string percent_text(float volume) {
    const float scaled = volume * 100.0f;
    float whole = std::floor(scaled);
    const float fraction = scaled - whole;
    if (fraction > 0.5f || (fraction == 0.5f && std::fmod(whole, 2.0f) != 0.0f)) {
        whole += 1.0f;
    }
    char text[64];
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
    return {};
}

std::string_view status_title(const protocol::Message& message) {
    return std::holds_alternative<protocol::message::State>(message) ? "" : "!";
}

bool shows_muted(const protocol::Message& message) {
    const auto* state = std::get_if<protocol::message::State>(&message);
    return state != nullptr && state->muted.value_or(false);
}

std::string date_text(std::uint64_t seconds) {
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
        return "?";
    }
    const auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr) {
        return "?";
    }
    char text[64];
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
            internal_fault("the embedded status image decodes");
        }
        for (const unsigned size : kStatusSizes) {
            image->renditions.push_back(draw_mark(mute ? Mark::muted : Mark::normal, size));
        }
        return std::move(image).value();
    };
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

    items.status = menu.add_item(status_text(state), false);
    items.server = menu.add_item(server_error ? *server_error : server_text(agent.endpoint()), false);
    menu.add_separator();
    items.pair = menu.add_item("Pair iPhone\u2026", true);

    const std::vector<store::PairedDevice> devices = agent.devices();
    if (devices.empty()) {
        menu.add_item("No paired iPhones", false);
    } else {
        menu.add_item("Paired iPhones", false);
        for (const store::PairedDevice& device : devices) {
            Menu& submenu = menu.add_submenu(device.name, true);
            submenu.add_item("Paired " + date_text(device.paired_at), false);
            submenu.add_separator();
            items.revoke.push_back(
                {.item = submenu.add_item("Revoke\u2026", true), .device_id = device.id, .device_name = device.name});
        }
    }
    menu.add_separator();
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

MenuBar::~MenuBar() = default;

Result<std::shared_ptr<MenuBar>, std::string> MenuBar::start(Toolkit& toolkit, std::shared_ptr<agent::Agent> agent,
                                                             login::LoginItem login, bool pair) {
    if (!toolkit.is_main_thread()) {
        return fail("the menu bar runs on the main thread");
    }
    // The next login should start the agent as it runs now.
    if (const Status refreshed = login.refresh(); !refreshed) {
        const std::string line = "launch at login: cannot update the autostart entry: " + refreshed.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
    protocol::Message state = agent->state_message();
    BuiltMenu built = build_menu(toolkit, *agent, login, state, std::nullopt);
    const bool muted = shows_muted(state);
    std::unique_ptr<StatusItem> tray =
        toolkit.create_status_item(icon(muted), status_title(state), "Kestrimon", std::move(built.menu));
    if (!tray) {
        internal_fault("status item");
    }
    auto bar = std::make_shared<MenuBar>(Private{}, toolkit, std::move(agent), std::move(login), std::move(state),
                                         std::move(built), std::move(tray), muted);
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
    return bar;
}

template <class F>
void MenuBar::post(F work) {
    toolkit_.post([weak = weak_from_this(), work = std::move(work)]() mutable {
        if (const auto self = weak.lock()) {
            work(*self);
        }
    });
}

void MenuBar::report_server_error(std::string text) {
    post([text = std::move(text)](MenuBar& menubar) {
        menubar.tray_->set_item_text(menubar.items_.server, text);
        menubar.server_error_ = text;
    });
}

// The "ui-events" thread: forwards each agent event, in order, as one
// main-thread task; a lag is answered by re-reading the state. It waits on
// the subscription's waker so that dropping the menu bar can stop it.
void MenuBar::forward_events() {
    struct Wake {
        std::mutex lock;
        std::condition_variable_any ready;
        bool pending = false;
    };
    agent::EventSubscription subscription = agent_->subscribe();
    auto body = [this](std::stop_token stop, agent::EventSubscription events) {
        const auto wake = std::make_shared<Wake>();
        events.set_waker([wake] {
            {
                const std::lock_guard lock(wake->lock);
                wake->pending = true;
            }
            wake->ready.notify_one();
        });
        for (;;) {
            std::optional<agent::EventSubscription::Item> item = events.try_recv();
            if (!item) {
                std::unique_lock lock(wake->lock);
                if (!wake->ready.wait(lock, stop, [&] { return wake->pending; })) {
                    break;  // the menu bar is being dropped
                }
                wake->pending = false;
                continue;
            }
            if (auto* event = std::get_if<agent::Event>(&*item)) {
                post([event = std::move(*event)](MenuBar& menubar) { menubar.handle_event(event); });
            } else if (std::holds_alternative<agent::Lagged>(*item)) {
                post([](MenuBar& menubar) { menubar.set_state(menubar.agent_->state_message()); });
            } else {
                break;  // the agent is gone
            }
        }
        events.set_waker({});
    };
    try {
        events_ = std::jthread(std::move(body), std::move(subscription));
        ::pthread_setname_np(events_.native_handle(), "ui-events");
    } catch (const std::system_error&) {
        internal_fault("spawn ui-events thread");
    }
}

void MenuBar::handle_event(const agent::Event& event) {
    std::visit(
        [this](const auto& e) {
            using Kind = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Kind, agent::event::State>) {
                set_state(e.message);
            } else if constexpr (std::is_same_v<Kind, agent::event::DevicesChanged>) {
                rebuild();
            } else if constexpr (std::is_same_v<Kind, agent::event::Paired>) {
                // The window's close notification withdraws the offer.
                if (pair_window_) {
                    pair_window_->close();
                }
            }
            // The other events change nothing here.
        },
        event);
}

void MenuBar::set_state(protocol::Message message) {
    const bool muted = shows_muted(message);
    if (muted != muted_icon_) {
        tray_->set_image(icon(muted));
        muted_icon_ = muted;
    }
    tray_->set_title(status_title(message));
    tray_->set_item_text(items_.status, status_text(message));
    state_ = std::move(message);
}

void MenuBar::rebuild() {
    BuiltMenu built = build_menu(toolkit_, *agent_, login_, state_, server_error_);
    tray_->set_menu(std::move(built.menu));
    items_ = std::move(built.items);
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
                return;
            }
        }
    }
}

void MenuBar::toggle_login() {
    const Status result = login_.is_enabled() ? login_.disable() : login_.enable();
    tray_->set_item_checked(items_.login, login_.is_enabled());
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
        agent_->revoke(device_id);
    }
}

// ---- The pair window -------------------------------------------------------

void MenuBar::show_pairing() {
    if (!toolkit_.is_main_thread()) {
        internal_fault("main thread");
    }
    toolkit_.activate_application();
    if (pair_window_) {
        pair_window_->bring_forward();
        return;
    }
    agent::PairingCode code = agent_->begin_pairing();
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
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining) + std::chrono::milliseconds(100);
    toolkit_.post_after(delay, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->check_expiry();
        }
    });
}

// A check never cancelled: it looks at whatever code the window shows now.
void MenuBar::check_expiry() {
    if (pair_window_ && toolkit_.now() >= pair_window_->code().expires) {
        pair_window_->show_expired();
    }
}

void MenuBar::new_code() {
    if (!pair_window_) {
        return;
    }
    agent::PairingCode code = agent_->begin_pairing();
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
    pair_window_.reset();
    agent_->cancel_pairing();
}

}  // namespace kestrimon::menubar
