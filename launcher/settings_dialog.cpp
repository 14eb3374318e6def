#include "settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>
#include <optional>

#include "config_utils.h"
#include "path_text.h"
#include "terminal_debug.h"
#include "text_utils.h"
#include "uplink_client.h"

namespace tarvik::settings {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr int ATC = 1, LEDGER = 2, QUILLON = 4, ALL_CHANNELS = ATC | LEDGER | QUILLON;

// The check boxes a "terminal_debug" value stands for.
int channel_bits(const nlohmann::ordered_json* value) {
  if (value == nullptr) return ALL_CHANNELS;
  const auto spec = terminal_debug_spec_of(nlohmann::json::parse(value->dump()));
  const AllowedChannels allowed = parse_terminal_debug_spec(spec.value_or(""));
  if (allowed.all) return ALL_CHANNELS;
  return (allowed.allows(CHANNEL_ATC) ? ATC : 0) | (allowed.allows(CHANNEL_LEDGER) ? LEDGER : 0) |
         (allowed.allows(CHANNEL_QUILLON) ? QUILLON : 0);
}

std::string text_member(const nlohmann::ordered_json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// A number setting as tarvik.json holds it: the value to show, and whether the file holds one
// that cannot be used (with why).
struct StoredNumber {
  double value;
  std::optional<std::string> problem;
};
StoredNumber stored_number(const nlohmann::ordered_json& object, const NumberSetting& setting) {
  const auto it = object.find(std::string(setting.key));
  if (it == object.end() || it->is_null()) return {setting.default_value, std::nullopt};
  auto problem = number_setting_problem(setting, nlohmann::json::parse(it->dump()));
  if (problem) return {setting.default_value, std::move(problem)};
  return {it->get<double>(), std::nullopt};
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

SettingsDialog::SettingsDialog(SettingsDialogOptions options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)) {
  setObjectName("settings_dialog");
  setWindowTitle("Settings");
  poster_->target = this;
  if (!options_.test) {
    options_.test = [ca = options_.ca_file](const std::string& server, const std::string& key,
                                            const std::atomic<bool>* cancel) {
      return gui::test_api_key(server, key, TEST_TIMEOUT_S, cancel, now_s(), ca);
    };
  }

  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  api_key_entry_ = new QLineEdit(this);
  api_key_entry_->setObjectName("api_key_entry");
  api_key_entry_->setMinimumWidth(api_key_entry_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 40);
  form->addRow("API key:", api_key_entry_);
  server_url_entry_ = new QLineEdit(this);
  server_url_entry_->setObjectName("server_url_entry");
  server_url_entry_->setPlaceholderText(q(std::string(DEFAULT_SERVER_URL)));
  form->addRow("Server URL:", server_url_entry_);
  layout->addLayout(form);

  auto* debug = new QGroupBox("Diagnostic output", this);
  auto* debug_layout = new QVBoxLayout(debug);
  debug_api_requests_checkbox_ = new QCheckBox("Log every API request and answer (debug_api_requests)", debug);
  debug_api_requests_checkbox_->setObjectName("debug_api_requests_checkbox");
  debug_layout->addWidget(debug_api_requests_checkbox_);
  debug_layout->addWidget(new QLabel("Console debug channels (terminal_debug):", debug));
  auto* channels = new QHBoxLayout;
  const auto channel = [&](const char* text, const char* name) {
    auto* box = new QCheckBox(text, debug);
    box->setObjectName(name);
    channels->addWidget(box);
    return box;
  };
  channel_atc_ = channel("atc (client)", "channel_atc_checkbox");
  channel_ledger_ = channel("ledger", "channel_ledger_checkbox");
  channel_quillon_ = channel("quillon", "channel_quillon_checkbox");
  channels->addStretch(1);
  debug_layout->addLayout(channels);
  layout->addWidget(debug);

  auto* conflicts = new QGroupBox("Conflict alerts on the traffic maps", this);
  auto* conflicts_form = new QFormLayout(conflicts);
  auto* conflicts_text = new QLabel(
      "A pair of aircraft predicted to come closer than both of these within the next 120 s is an alert.", conflicts);
  conflicts_text->setWordWrap(true);
  conflicts_form->addRow(conflicts_text);
  conflict_lateral_spin_ = new QDoubleSpinBox(conflicts);
  conflict_lateral_spin_->setObjectName("conflict_lateral_spin");
  conflict_lateral_spin_->setRange(CONFLICT_LATERAL_SETTING.min, CONFLICT_LATERAL_SETTING.max);
  conflict_lateral_spin_->setDecimals(2);
  conflict_lateral_spin_->setSingleStep(0.5);
  conflict_lateral_spin_->setSuffix(" nm");
  conflicts_form->addRow("Lateral separation (conflict_lateral_nm):", conflict_lateral_spin_);
  conflict_vertical_spin_ = new QSpinBox(conflicts);
  conflict_vertical_spin_->setObjectName("conflict_vertical_spin");
  conflict_vertical_spin_->setRange(static_cast<int>(CONFLICT_VERTICAL_SETTING.min),
                                    static_cast<int>(CONFLICT_VERTICAL_SETTING.max));
  conflict_vertical_spin_->setSingleStep(100);
  conflict_vertical_spin_->setSuffix(" ft");
  conflicts_form->addRow("Vertical separation (conflict_vertical_ft):", conflict_vertical_spin_);
  layout->addWidget(conflicts);

  note_label_ = new QLabel(this);
  note_label_->setObjectName("settings_note_label");
  note_label_->setWordWrap(true);
  layout->addWidget(note_label_);
  result_label_ = new QLabel(this);
  result_label_->setObjectName("settings_result_label");
  result_label_->setWordWrap(true);
  result_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  result_label_->hide();
  layout->addWidget(result_label_);
  layout->addStretch(1);

  auto* buttons = new QDialogButtonBox(this);
  test_button_ = buttons->addButton("Test", QDialogButtonBox::ActionRole);
  test_button_->setObjectName("test_button");
  save_button_ = buttons->addButton("Save", QDialogButtonBox::AcceptRole);
  save_button_->setObjectName("save_button");
  save_button_->setDefault(true);
  QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
  close->setObjectName("close_button");
  layout->addWidget(buttons);
  connect(test_button_, &QPushButton::clicked, this, [this] { test_key(); });
  connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // A key typed anew is seen while typing; a saved one stays masked.
  connect(api_key_entry_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (text.isEmpty()) api_key_entry_->setEchoMode(QLineEdit::Normal);
  });

  load();
}

SettingsDialog::~SettingsDialog() {
  poster_->detach();
  if (test_) {
    test_->cancel->store(true);
    // The worker holds all it touches; one that outlives the bound ends on its own.
    if (!test_->thread.join_for(WORKER_JOIN_S)) test_->thread.detach();
  }
}

void SettingsDialog::load() {
  const EditableConfig config = read_tarvik_config_for_edit();
  const std::string folder = path_utf8(config.path.parent_path());
  std::string note = "Kept in tarvik.json in " + folder + ". Programs started afterwards use these settings.";
  if (config.object) {
    const auto& o = *config.object;
    loaded_key_ = text_member(o, CONFIG_KEY_API_KEY);
    loaded_server_ = text_member(o, CONFIG_KEY_SERVER);
    const auto debug = o.find(std::string(CONFIG_KEY_DEBUG_API_REQUESTS));
    loaded_debug_ = debug != o.end() && debug->is_boolean() && debug->get<bool>();
    const auto channels = o.find(std::string(CONFIG_KEY_TERMINAL_DEBUG));
    loaded_channels_ = channel_bits(channels != o.end() && !channels->is_null() ? &*channels : nullptr);
    const StoredNumber lateral = stored_number(o, CONFLICT_LATERAL_SETTING);
    const StoredNumber vertical = stored_number(o, CONFLICT_VERTICAL_SETTING);
    loaded_lateral_nm_ = lateral.value;
    loaded_vertical_ft_ = vertical.value;
    replace_lateral_ = lateral.problem.has_value();
    replace_vertical_ = vertical.problem.has_value();
    std::string bad;
    for (const auto* p : {&lateral.problem, &vertical.problem}) {
      if (*p) bad += (bad.empty() ? "In tarvik.json, " : " And ") + **p;
    }
    if (!bad.empty()) show_result(bad + " The default shown takes its place when you save.", false);
  } else {
    loaded_channels_ = ALL_CHANNELS;
    loaded_lateral_nm_ = CONFLICT_LATERAL_SETTING.default_value;
    loaded_vertical_ft_ = CONFLICT_VERTICAL_SETTING.default_value;
    replace_lateral_ = replace_vertical_ = false;
    show_result(config.problem->reason + " Save is refused until the file is corrected, renamed or deleted.", false);
  }
  // grisom.json is read first: what it decides wins over what is saved here.
  if (const auto grisom = _load_config_file(GRISOM_CONFIG_FILE)) {
    std::string list;
    const auto add = [&](std::string_view key) { list += (list.empty() ? "\"" : ", \"") + std::string(key) + "\""; };
    for (const auto key : {CONFIG_KEY_API_KEY, CONFIG_KEY_SERVER}) {
      const auto it = grisom->find(key);
      if (it != grisom->end() && it->is_string() && !text::trim(it->get_ref<const std::string&>()).empty() &&
          !control_character_in(text::trim(it->get_ref<const std::string&>()))) {
        add(key);
      }
    }
    // A file that gives any configuration decides this switch, even without the key.
    const auto debug = grisom->find(CONFIG_KEY_DEBUG_API_REQUESTS);
    if (debug == grisom->end() || debug->is_boolean() || debug->is_string()) add(CONFIG_KEY_DEBUG_API_REQUESTS);
    const auto channels = grisom->find(CONFIG_KEY_TERMINAL_DEBUG);
    if (channels != grisom->end() && !channels->is_null()) add(CONFIG_KEY_TERMINAL_DEBUG);
    for (const auto& setting : NUMBER_SETTINGS) {
      const auto it = grisom->find(setting.key);
      if (it != grisom->end() && !it->is_null()) add(setting.key);
    }
    note += " grisom.json beside it is read first and decides " + list + ": change those there.";
  }
  note_label_->setText(q(note));

  api_key_entry_->setText(q(loaded_key_));
  api_key_entry_->setEchoMode(loaded_key_.empty() ? QLineEdit::Normal : QLineEdit::Password);
  server_url_entry_->setText(q(loaded_server_.empty() ? std::string(DEFAULT_SERVER_URL) : loaded_server_));
  debug_api_requests_checkbox_->setChecked(loaded_debug_);
  channel_atc_->setChecked((loaded_channels_ & ATC) != 0);
  channel_ledger_->setChecked((loaded_channels_ & LEDGER) != 0);
  channel_quillon_->setChecked((loaded_channels_ & QUILLON) != 0);
  conflict_lateral_spin_->setValue(loaded_lateral_nm_);
  conflict_vertical_spin_->setValue(static_cast<int>(std::lround(loaded_vertical_ft_)));
  // Spin boxes round what they hold: an untouched one is what it showed, and is not written.
  loaded_lateral_nm_ = conflict_lateral_spin_->value();
  loaded_vertical_ft_ = conflict_vertical_spin_->value();
}

void SettingsDialog::show_result(const std::string& text, bool good) {
  result_label_->setText(q(text));
  result_label_->setStyleSheet(good ? "color: #1b5e20;" : "color: #b00020;");
  result_label_->show();
}

std::string SettingsDialog::entered_key() const {
  return std::string(text::trim(api_key_entry_->text().toStdString()));
}

std::string SettingsDialog::entered_server() const {
  return std::string(text::trim(server_url_entry_->text().toStdString()));
}

int SettingsDialog::checked_channels() const {
  return (channel_atc_->isChecked() ? ATC : 0) | (channel_ledger_->isChecked() ? LEDGER : 0) |
         (channel_quillon_->isChecked() ? QUILLON : 0);
}

nlohmann::ordered_json SettingsDialog::channels_value() const {
  const int bits = checked_channels();
  if (bits == ALL_CHANNELS) return "all";
  if (bits == 0) return "none";
  auto list = nlohmann::ordered_json::array();
  if ((bits & ATC) != 0) list.push_back(CHANNEL_ATC);
  if ((bits & LEDGER) != 0) list.push_back(CHANNEL_LEDGER);
  if ((bits & QUILLON) != 0) list.push_back(CHANNEL_QUILLON);
  return list;
}

bool SettingsDialog::check_entries(bool for_test) {
  if (const auto why = control_character_in(entered_key())) {
    show_result("The API key holds " + *why + ", which no API key has. Enter it again on one line.", false);
    return false;
  }
  if (const auto why = control_character_in(entered_server())) {
    show_result("The server URL holds " + *why + ". Enter it again on one line.", false);
    return false;
  }
  if (for_test && entered_key().empty()) {
    show_result("Enter the API key first (from your account page), then test it.", false);
    return false;
  }
  return true;
}

bool SettingsDialog::testing() const { return test_ && !test_->thread.finished(); }

void SettingsDialog::test_key() {
  if (testing() || !check_entries(true)) return;
  std::string server = entered_server();
  if (server.empty()) server = std::string(DEFAULT_SERVER_URL);
  const std::string key = entered_key();
  if (test_) test_->thread.join();  // finished
  test_ = std::make_unique<Test>();
  test_->cancel = std::make_shared<std::atomic<bool>>(false);
  test_button_->setEnabled(false);
  show_result("Testing the key against " + escape_control_characters(server) + "…", true);
  test_->thread = BoundedThread([test = options_.test, server, key, cancel = test_->cancel, poster = poster_,
                                 dialog = this] {
    gui::StartupProbeResult result;
    try {
      result = test(server, key, cancel.get());
    } catch (const std::exception&) {
      result.outcome = gui::StartupProbeResult::Outcome::request_failed;
      result.error = "the test could not be made";
    }
    if (cancel->load()) return;
    const std::string base = escape_control_characters(normalize_server_url(server, TarvikClient::Options{}.use_https));
    const std::string text = gui::describe_probe_result(result, base);
    const bool good = result.outcome == gui::StartupProbeResult::Outcome::key_accepted;
    // Run in the dialog's event loop, and only while the dialog is there.
    poster->post([dialog, text, good] {
      dialog->show_result(text, good);
      dialog->test_button_->setEnabled(true);
    });
  });
}

bool SettingsDialog::save() {
  if (!check_entries(false)) return false;
  ConfigEdit edit;
  const std::string key = entered_key();
  if (key != loaded_key_) edit.api_key = key;
  std::string server = entered_server();
  // The default shown is no choice of the user's: it is not written.
  if (server == DEFAULT_SERVER_URL && loaded_server_.empty()) server.clear();
  if (server != loaded_server_) edit.server = server;
  if (debug_api_requests_checkbox_->isChecked() != loaded_debug_) {
    edit.debug_api_requests = debug_api_requests_checkbox_->isChecked();
  }
  if (checked_channels() != loaded_channels_) edit.terminal_debug = channels_value();
  if (replace_lateral_ || conflict_lateral_spin_->value() != loaded_lateral_nm_) {
    edit.conflict_lateral_nm = conflict_lateral_spin_->value();
  }
  if (replace_vertical_ || conflict_vertical_spin_->value() != loaded_vertical_ft_) {
    edit.conflict_vertical_ft = conflict_vertical_spin_->value();
  }

  const ConfigSaveResult result = save_tarvik_config(edit);
  if (!result.ok()) {
    show_result(result.message, false);
    return false;
  }
  load();
  show_result("Saved in " + path_utf8(result.path) + ".", true);  // the path again: the folder may be long
  if (options_.on_saved) options_.on_saved();
  return true;
}

SettingsDialog* open_settings_dialog(QWidget* parent, std::function<void()> on_saved, SettingsDialogOptions options) {
  if (on_saved) options.on_saved = std::move(on_saved);
  auto* dialog = new SettingsDialog(std::move(options), parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->show();
  return dialog;
}

}  // namespace tarvik::settings
