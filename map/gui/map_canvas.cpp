#include "map_canvas.h"

#include <QFile>
#include <QFontMetricsF>
#include <QHash>
#include <QKeyEvent>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QWheelEvent>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <numbers>
#include <stdexcept>
#include <unordered_map>

#include "airport_layer.h"
#include "base_map_layer.h"
#include "dpi_qt.h"
#include "traffic_text.h"
#include "trail_raster.h"

namespace tarvik::map {

std::shared_ptr<const WorldData> load_builtin_world() {
  QFile file(QStringLiteral(":/map/world.bin"));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("the built-in world data is missing");
  const QByteArray bytes = file.readAll();
  return std::make_shared<const WorldData>(
      parse_world_data(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
}

namespace {

struct TrafficPalette {
  QColor traffic, own, label, selected_label, trail, station;
};
const TrafficPalette MAP_TRAFFIC{QColor(255, 198, 58), QColor(64, 228, 255), QColor(228, 230, 232),
                                 QColor(255, 255, 255), QColor(255, 198, 58), QColor(196, 156, 255)};
const TrafficPalette SCOPE_TRAFFIC{QColor(120, 255, 150), QColor(64, 228, 255), QColor(150, 240, 170),
                                   QColor(255, 255, 255), QColor(90, 200, 120), QColor(200, 200, 255)};
const QColor CONFLICT(255, 64, 64);
const QColor LEADER_MAP(228, 230, 232, 110);
const QColor LEADER_SCOPE(150, 240, 170, 170);

constexpr double TRAFFIC_HALF_PX = 7.0;  // half the side of a symbol's box
constexpr double OWN_HALF_PX = 9.5;
constexpr double STATION_HALF_PX = 6.5;
constexpr double PICK_RADIUS_PX = 10.0;
constexpr double DRAG_THRESHOLD_PX = 4.0;
constexpr int TRAIL_LEVELS = 8;
constexpr std::size_t MAX_SMOOTH_TRAIL_SEGMENTS = 4000;
constexpr double LABEL_PAD_PX = 2.0;
constexpr double LABEL_GAP_PX = 2.0;
constexpr std::size_t CROWD_WITHOUT_LEADERS = 2000;
constexpr int LEADER_STEPS = 4;  // rings of 14 px further out, for a data block with no room next to its symbol
constexpr std::size_t MAX_DRAWN_CONFLICTS = 100;
constexpr std::size_t MAX_LABEL_CANDIDATES = 500;
constexpr int CONFLICT_LABEL_PRIORITY = 1;  // above the plain traffic's 0; the own and the selected always go first

bool same_view(const MapView& a, const MapView& b) {
  return a.centre == b.centre && a.world_px == b.world_px && a.width_px == b.width_px && a.height_px == b.height_px;
}

// The plane shape pointing north, in units of the symbol's half size.
constexpr std::array<std::array<double, 2>, 13> PLANE_SHAPE{{
    {0.0, -1.0},
    {0.16, -0.45},
    {1.0, 0.05},
    {1.0, 0.24},
    {0.16, 0.12},
    {0.12, 0.62},
    {0.45, 0.92},
    {-0.45, 0.92},
    {-0.12, 0.62},
    {-0.16, 0.12},
    {-1.0, 0.24},
    {-1.0, 0.05},
    {-0.16, -0.45},
}};

// `track_deg` not finite: no direction known.
QPolygonF symbol_polygon(QPointF at, double track_deg, double half) {
  QPolygonF poly;
  if (!std::isfinite(track_deg)) {
    // No direction known: a diamond.
    const double r = half * 0.7;
    poly << QPointF(at.x(), at.y() - r) << QPointF(at.x() + r, at.y()) << QPointF(at.x(), at.y() + r)
         << QPointF(at.x() - r, at.y());
    return poly;
  }
  const double a = track_deg * std::numbers::pi / 180.0;
  const double c = std::cos(a);
  const double s = std::sin(a);
  poly.reserve(static_cast<qsizetype>(PLANE_SHAPE.size()));
  for (const auto& [x, y] : PLANE_SHAPE) {
    // Screen y grows downwards, so a clockwise track is a clockwise turn here too.
    poly << QPointF(at.x() + half * (x * c - y * s), at.y() + half * (x * s + y * c));
  }
  return poly;
}

// A controller's station: a square around a ring.
QPolygonF station_polygon(QPointF at, double half) {
  QPolygonF poly;
  poly << at + QPointF(-half, -half) << at + QPointF(half, -half) << at + QPointF(half, half) << at + QPointF(-half, half);
  return poly;
}

QString time_to_cpa_text(const ConflictMark& c) {
  if (c.inside_now || c.time_to_cpa_s < 0.5) return QStringLiteral("now");
  const long long s = std::llround(c.time_to_cpa_s);
  if (s < 60) return QString::number(s) + QStringLiteral(" s");
  return QString::number(s / 60) + QStringLiteral(":") + QString::number(s % 60).rightJustified(2, QLatin1Char('0'));
}

}  // namespace

struct MapCanvas::State {
  // One fix of a trail, all it needs in one place, in 16 bytes: with sixteen thousand aircraft
  // of twenty fixes each, every byte here is a third of a megabyte.
  struct TrailFix {
    // From the plane's own position, wrapped to the nearer copy: a float holds the few
    // thousandths of a world a trail spans to well under a pixel at any zoom.
    float du = 0.0f;
    float dv = 0.0f;
    float age_s = 0.0f;
    std::uint32_t id = 0;  // of the fix's position, to reuse its projection
  };
  struct Plane {
    std::string key;
    std::string name;
    std::optional<double> ground_speed_kt;
    TrafficDetails details;
    // The data block in each style, made when first asked for: in a crowd few get a label.
    mutable std::array<std::optional<QStringList>, 2> lines;
    UnitPoint at;
    std::optional<double> track_deg;
    std::optional<double> altitude_ft;
    bool own = false;
    bool station = false;
    bool ground = false;
    double opacity = 1.0;
    std::vector<TrailFix> trail;  // oldest first, projected once
    UnitPoint fix_at(const TrailFix& f) const noexcept { return {at.u + f.du, at.v + f.dv}; }
  };
  // Kept apart from `planes`, which new traffic replaces before the next paint.
  struct DrawnPlane {
    std::size_t plane = 0;  // into `planes`, while they are those of the layout
    std::string key;
    double opacity = 1.0;
    QPointF pos;
    QPolygonF symbol;
    bool label = false;
    QRectF label_rect;
    std::optional<QLineF> leader;
    bool conflict = false;
    bool candidate = true;  // offered a label
    LabelRequest request;
  };

  MapView view;
  MapStyle style = MapStyle::map;
  BaseMapLayer base;
  AirportLayer airports;
  RouteLayer route;
  RulerLayer ruler;
  std::optional<GeoPoint> own_position;
  std::string selected;
  GeoPoint home_centre;
  double home_world_px = 65536.0;

  std::vector<Plane> planes;  // by key
  std::vector<TrailFix> trail_scratch;
  double trail_max_age_s = MAX_TRAIL_AGE_S;
  TrafficFilter filter;
  std::vector<ConflictMark> conflicts;
  std::unordered_map<std::string, LabelSlot> label_sides;  // data blocks the user dragged

  // The geography, rings and scale bar of one view, painted once.
  QPixmap background;
  std::vector<QRectF> overlay;  // ring labels, scale bar, north arrow
  MapView background_view;
  qreal background_dpr = 0.0;
  bool background_dirty = true;

  // Where the traffic goes in one view: symbols, trails, labels.
  bool layout_dirty = true;
  bool conflicts_dirty = false;  // only the conflicts changed since the layout
  MapView layout_view;
  std::vector<DrawnPlane> drawn;
  std::vector<std::uint32_t> drawn_by_key;  // into `drawn`, sorted by key
  std::optional<std::size_t> find_drawn(const std::string& key) const {
    const auto it = std::lower_bound(drawn_by_key.begin(), drawn_by_key.end(), key,
                                     [&](std::uint32_t i, const std::string& k) { return drawn[i].key < k; });
    if (it == drawn_by_key.end() || drawn[*it].key != key) return std::nullopt;
    return *it;
  }
  // Trail segments in drawing order, coloured by [own][level].
  std::vector<PlainLine> trail_segments;
  std::array<std::vector<QLineF>, 2 * TRAIL_LEVELS> trail_lines;  // the same by colour, when drawn smooth
  // A crowd's trails written into a copy of the background once per layout, not painted every frame.
  QImage trail_image;
  bool trail_image_valid = false;
  std::vector<std::pair<std::size_t, std::size_t>> conflict_pairs;  // into `drawn`
  std::vector<QString> conflict_texts;
  DrawnCounts counts;
  // The plain traffic's symbol, pre-drawn for each 5° of track (and once without a track), in
  // the traffic's colour and in red: a blit costs far less than filling an antialiased polygon.
  // The own and the selected aircraft and the stations are drawn exactly, on top.
  std::unordered_map<int, QPixmap> sprites;
  qreal sprites_dpr = 0.0;
  // `conflict`: in red, for a plain aircraft of a conflicting pair.
  const QPixmap& sprite(std::optional<double> track_deg, qreal dpr, bool conflict = false);
  // The red ring round a conflicting aircraft.
  QPixmap conflict_ring;

  QFont label_font = scaled_font(QStringLiteral("Arial"), 10);
  QFont alert_font = scaled_font(QStringLiteral("Arial"), 9, true);
  QFontMetricsF label_metrics{label_font};
  QHash<QString, double> text_widths, older_text_widths;

  // The mouse: a pan, a ruler, or a data block being dragged.
  enum class Drag { none, pan, ruler, label };
  Drag drag = Drag::none;
  std::optional<QPointF> press_pos;
  QPointF last_drag_pos;
  bool dragging = false;
  std::string drag_key;

  const TrafficPalette& palette() const { return style == MapStyle::scope ? SCOPE_TRAFFIC : MAP_TRAFFIC; }
  const QStringList& lines_of(const Plane& pl) const {
    const bool scope = style == MapStyle::scope;
    auto& cached = pl.lines[scope ? 1 : 0];
    if (!cached) cached = data_block_lines(pl.name, pl.station, pl.altitude_ft, pl.ground_speed_kt, pl.details, scope);
    return *cached;
  }

  // Widths by text for the label font. When full, the newer half becomes the older one and the
  // oldest half goes: the texts still in use are not all measured again at once.
  double text_width(const QString& text) {
    if (auto it = text_widths.constFind(text); it != text_widths.constEnd()) return *it;
    double w = 0.0;
    if (auto it = older_text_widths.constFind(text); it != older_text_widths.constEnd()) w = *it;
    else w = label_metrics.horizontalAdvance(text);
    if (text_widths.size() >= 10000) {
      older_text_widths.swap(text_widths);
      text_widths.clear();
    }
    text_widths.insert(text, w);
    return w;
  }

  bool filtered_out(const Plane& pl) const {
    if (pl.station || pl.own || (!selected.empty() && pl.key == selected)) return false;
    if (filter.hide_ground && pl.ground) return true;
    if (filter.min_altitude_ft && !(pl.altitude_ft && *pl.altitude_ft >= *filter.min_altitude_ft)) return true;
    if (filter.max_altitude_ft && !(pl.altitude_ft && *pl.altitude_ft <= *filter.max_altitude_ft)) return true;
    return false;
  }

  void layout_traffic();
  void mark_conflicts();
};

const QPixmap& MapCanvas::State::sprite(std::optional<double> track_deg, qreal dpr, bool conflict) {
  if (sprites_dpr != dpr) {
    sprites.clear();
    conflict_ring = QPixmap();
    sprites_dpr = dpr;
  }
  const bool directed = track_deg && std::isfinite(*track_deg);
  const int turn = directed ? static_cast<int>(std::lround(wrap_longitude(*track_deg) / 5.0 + 72.0)) % 72 : -1;
  const int key = turn + (conflict ? 1000 : 0);
  auto it = sprites.find(key);
  if (it != sprites.end()) return it->second;
  // Odd side, so the symbol's centre falls on a pixel's centre.
  const int side = 2 * static_cast<int>(std::ceil(TRAFFIC_HALF_PX)) + 3;
  QPixmap pix(static_cast<int>(std::ceil(side * dpr)), static_cast<int>(std::ceil(side * dpr)));
  pix.setDevicePixelRatio(dpr);
  pix.fill(Qt::transparent);
  QPainter sp(&pix);
  sp.setRenderHint(QPainter::Antialiasing, true);
  sp.setPen(Qt::NoPen);
  sp.setBrush(conflict ? CONFLICT : palette().traffic);
  const double track = directed ? turn * 5.0 : std::numeric_limits<double>::quiet_NaN();
  sp.drawPolygon(symbol_polygon(QPointF(side / 2.0, side / 2.0), track, TRAFFIC_HALF_PX));
  sp.end();
  return sprites.emplace(key, std::move(pix)).first->second;
}

void MapCanvas::State::mark_conflicts() {
  for (DrawnPlane& dp : drawn) dp.conflict = false;
  conflict_pairs.clear();
  conflict_texts.clear();
  counts.conflicts = 0;
  // Conflicts whose two aircraft are both drawn; past a hundred pairs (the soonest, as they
  // come) more red adds only noise and frame time, so the rest are counted, not drawn.
  for (const ConflictMark& c : conflicts) {
    const auto a = find_drawn(c.first_key);
    const auto b = find_drawn(c.second_key);
    if (!a || !b) continue;
    if (conflict_pairs.size() >= MAX_DRAWN_CONFLICTS) {
      ++counts.conflicts;
      continue;
    }
    for (const std::size_t k : {*a, *b}) {
      DrawnPlane& dp = drawn[k];
      dp.conflict = true;  // the own and the selected one have their outline already
    }
    conflict_pairs.emplace_back(*a, *b);
    conflict_texts.push_back(time_to_cpa_text(c));
  }
  counts.conflicts += conflict_pairs.size();

  conflicts_dirty = false;
}

void MapCanvas::State::layout_traffic() {
  const PaintContext ctx(view, style);
  drawn.clear();
  drawn_by_key.clear();
  std::array<std::size_t, 3> drawn_of_rank{};  // `drawn` comes rank by rank, each in key order
  conflict_pairs.clear();
  conflict_texts.clear();
  counts = {};
  trail_segments.clear();
  trail_image_valid = false;
  const QRectF area(-2.0 * OWN_HALF_PX, -2.0 * OWN_HALF_PX, view.width_px + 4.0 * OWN_HALF_PX,
                    view.height_px + 4.0 * OWN_HALF_PX);

  // Others first, then the own aircraft, then the selected one: the last drawn is on top.
  std::vector<std::size_t> order;
  order.reserve(planes.size());
  const auto rank = [&](const Plane& pl) { return (!selected.empty() && pl.key == selected) ? 2 : (pl.own ? 1 : 0); };
  for (int r = 0; r <= 2; ++r)
    for (std::size_t i = 0; i < planes.size(); ++i)
      if (rank(planes[i]) == r) order.push_back(i);

  std::vector<LabelRequest> requests;
  requests.reserve(planes.size());
  const double line_h = label_metrics.height();
  const std::size_t label_stride =
      planes.size() > CROWD_WITHOUT_LEADERS ? (planes.size() + MAX_LABEL_CANDIDATES - 1) / MAX_LABEL_CANDIDATES : 1;
  std::size_t seen = 0;
  const auto size_label = [&](const Plane& pl, LabelRequest& req) {
    const QStringList& lines = lines_of(pl);
    double width = 0.0;
    for (const QString& l : lines) width = std::max(width, text_width(l));
    req.width = width + 2.0 * LABEL_PAD_PX;
    req.height = static_cast<double>(lines.size()) * line_h + LABEL_PAD_PX;
  };
  for (const std::size_t i : order) {
    const Plane& pl = planes[i];
    const QPointF at = ctx.to_screen(pl.at);
    if (!area.contains(at)) continue;
    if (filtered_out(pl)) {
      ++counts.filtered;
      continue;
    }
    const double half = pl.station ? STATION_HALF_PX : (pl.own ? OWN_HALF_PX : TRAFFIC_HALF_PX);
    DrawnPlane d;
    d.plane = i;
    d.key = pl.key;
    d.opacity = pl.opacity;
    d.pos = at;
    // The plain traffic is drawn from sprites; only the ones drawn exactly need their outline.
    if (pl.station || rank(pl) > 0)
      d.symbol = pl.station ? station_polygon(at, half)
                            : symbol_polygon(at, pl.track_deg.value_or(std::numeric_limits<double>::quiet_NaN()), half);
    LabelRequest req;
    req.anchor = {at.x(), at.y()};
    // In a crowd of thousands a screen holds a few hundred data blocks at most: an evenly
    // thinned share of the aircraft is offered a label, the rest stand as obstacles only.
    d.candidate = rank(pl) > 0 || pl.station || (seen++ % label_stride) == 0;
    if (d.candidate) size_label(pl, req);
    req.priority = rank(pl);
    req.symbol_half = half;
    req.always = rank(pl) > 0;  // the own and the selected aircraft
    req.counted = !pl.station && d.candidate;
    if (const auto side = label_sides.find(pl.key); side != label_sides.end()) req.preferred_slot = side->second;
    d.request = req;
    ++drawn_of_rank[static_cast<std::size_t>(rank(pl))];
    drawn.push_back(std::move(d));
    requests.push_back(req);
    if (pl.station) {
      ++counts.stations;
      continue;
    }
    ++counts.aircraft;

    // Trail segments, fainter with age, gathered by level so each level is one draw call. A fix
    // within 6 px of the last one kept is skipped: a third of the lines at a usual zoom.
    QPointF prev;
    double prev_age = 0.0;
    for (std::size_t t = 0; t < pl.trail.size(); ++t) {
      const bool last = t + 1 == pl.trail.size();
      const QPointF cur = last ? at : ctx.to_screen(pl.fix_at(pl.trail[t]));
      if (t > 0 && !last && std::abs(cur.x() - prev.x()) + std::abs(cur.y() - prev.y()) < 6.0) continue;
      if (t > 0) {
        const double age = 0.5 * (prev_age + pl.trail[t].age_s);
        const double fresh = std::clamp(1.0 - age / trail_max_age_s, 0.0, 1.0);
        const double alpha = pl.opacity * (0.15 + 0.6 * fresh);
        const int level = std::clamp(static_cast<int>(alpha * TRAIL_LEVELS), 0, TRAIL_LEVELS - 1);
        trail_segments.push_back({static_cast<float>(prev.x()), static_cast<float>(prev.y()), static_cast<float>(cur.x()),
                                  static_cast<float>(cur.y()), static_cast<std::uint8_t>((pl.own ? TRAIL_LEVELS : 0) + level)});
      }
      prev = cur;
      prev_age = pl.trail[t].age_s;
    }
  }

  drawn_by_key.resize(drawn.size());
  std::iota(drawn_by_key.begin(), drawn_by_key.end(), std::uint32_t{0});
  const auto by_key = [&](std::uint32_t a, std::uint32_t b) { return drawn[a].key < drawn[b].key; };
  const auto first_own = drawn_by_key.begin() + static_cast<std::ptrdiff_t>(drawn_of_rank[0]);
  const auto first_selected = first_own + static_cast<std::ptrdiff_t>(drawn_of_rank[1]);
  std::inplace_merge(drawn_by_key.begin(), first_own, first_selected, by_key);
  std::inplace_merge(drawn_by_key.begin(), first_selected, drawn_by_key.end(), by_key);
  mark_conflicts();
  // The aircraft of a drawn conflict are labelled before the other traffic, and offered a
  // label where a crowd is thinned (twice the drawn pairs at most).
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    DrawnPlane& d = drawn[i];
    if (!d.conflict || d.request.always) continue;
    LabelRequest& req = requests[i];
    if (!d.candidate) {
      size_label(planes[d.plane], req);
      d.candidate = true;
      req.counted = true;
    }
    req.priority = CONFLICT_LABEL_PRIORITY;
    d.request = req;
  }

  // Airport codes below the aircraft: they give way to every data block.
  const std::size_t first_airport = requests.size();
  airports.layout(ctx, requests);

  // The overlay as rows of square obstacles without labels of their own.
  for (const QRectF& r : overlay) {
    const double side = std::max(1.0, r.height());
    for (double x = r.left(); x < r.right(); x += side) {
      LabelRequest obstacle;
      obstacle.anchor = {x + side / 2.0, r.center().y()};
      obstacle.priority = -10;
      obstacle.symbol_half = side / 2.0;
      obstacle.counted = false;
      requests.push_back(obstacle);
    }
  }
  LabelOptions options;
  options.gap_px = LABEL_GAP_PX;
  options.viewport = ScreenRect{0.0, 0.0, view.width_px, view.height_px};
  // Each ring further out costs another search for every label without a place; in a crowd
  // this dense hardly one finds room out there, so only the near places are tried.
  options.leader_steps = drawn.size() > CROWD_WITHOUT_LEADERS ? 0 : LEADER_STEPS;
  const LabelLayout placed = layout_labels(requests, options);
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const LabelPlacement& pl = placed.placements[i];
    if (!pl.placed || !drawn[i].candidate) {
      if (!planes[drawn[i].plane].station) ++counts.unlabelled;
      continue;
    }
    drawn[i].label = true;
    drawn[i].label_rect = QRectF(pl.rect.x, pl.rect.y, pl.rect.width, pl.rect.height);
    if (pl.leader) drawn[i].leader = QLineF(pl.leader_from.x, pl.leader_from.y, pl.leader_to.x, pl.leader_to.y);
  }
  airports.placed(std::span<const LabelPlacement>(placed.placements).subspan(first_airport, airports.requested()));
  layout_view = view;
  layout_dirty = false;
}

MapCanvas::MapCanvas(QWidget* parent) : QWidget(parent), s_(std::make_unique<State>()) {
  s_->view.world_px = s_->home_world_px;
  s_->view.width_px = std::max(1, width());
  s_->view.height_px = std::max(1, height());
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(160, 120);
}

MapCanvas::~MapCanvas() = default;

void MapCanvas::set_world(std::shared_ptr<const WorldData> world) {
  s_->base.set_world(std::move(world));
  s_->background_dirty = true;
  update();
}

namespace {

std::uint64_t mix64(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint32_t position_id(double lat, double lon) noexcept {
  return static_cast<std::uint32_t>(mix64(std::bit_cast<std::uint64_t>(lat) ^ mix64(std::bit_cast<std::uint64_t>(lon))) >> 32);
}

// `p` as seen from `from`, the shorter way round in u.
std::pair<float, float> offset_from(UnitPoint from, UnitPoint p) noexcept {
  double du = p.u - from.u;
  if (du > 0.5) du -= 1.0;
  else if (du <= -0.5) du += 1.0;
  return {static_cast<float>(du), static_cast<float>(p.v - from.v)};
}

}  // namespace

void MapCanvas::set_traffic(const TrafficModel& model, double now_s) {
  // The model lists by key, and so do the planes: a walk along both finds each aircraft's plane
  // of the last call, whose strings and trail storage are reused and whose trail fixes, all but
  // the newest one, need no projecting again. The planes are rearranged in place, never held
  // twice: with thousands of aircraft a second list would cost megabytes.
  auto& planes = s_->planes;
  std::vector<std::pair<const std::string*, const TrafficAircraft*>> shown;  // by key
  shown.reserve(model.size());
  for (const auto& [key, a] : model.all())
    if (model.opacity(a, now_s) > 0.0) shown.emplace_back(&key, &a);  // else gone, though not yet expired
  // The planes that stay, in order at the front.
  std::size_t kept = 0;
  {
    std::size_t next = 0;
    for (std::size_t i = 0; i < planes.size(); ++i) {
      while (next < shown.size() && *shown[next].first < planes[i].key) ++next;
      if (next == shown.size() || *shown[next].first != planes[i].key) continue;
      if (kept != i) planes[kept] = std::move(planes[i]);
      ++kept;
    }
  }
  // Then room for the new ones, and each plane moved to its place from the back: none is
  // overwritten before it has moved.
  if (planes.capacity() < shown.size()) {
    std::vector<State::Plane> grown;
    grown.reserve(shown.size());
    for (std::size_t i = 0; i < kept; ++i) grown.push_back(std::move(planes[i]));
    planes = std::move(grown);
  }
  planes.resize(std::max(kept, shown.size()));
  {
    std::size_t read = kept;
    for (std::size_t out = shown.size(); out-- > 0;) {
      if (read > 0 && planes[read - 1].key == *shown[out].first) {
        --read;
        if (read != out) planes[out] = std::move(planes[read]);
        continue;
      }
      planes[out] = State::Plane{};
      planes[out].key = *shown[out].first;
    }
  }
  planes.resize(shown.size());

  s_->own_position.reset();
  if (const TrafficAircraft* own = model.own_aircraft()) s_->own_position = GeoPoint{own->latitude, own->longitude};
  s_->trail_max_age_s = std::max(1.0, model.options().max_trail_age_s);
  // The new trail is written here, then swapped into the plane: its old storage serves the next.
  auto& trail = s_->trail_scratch;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const TrafficAircraft& a = *shown[i].second;
    State::Plane& pl = planes[i];
    const double opacity = model.opacity(a, now_s);
    const UnitPoint at = unit_of(a.latitude, a.longitude);
    const bool station = !a.own && a.station;
    trail.clear();
    // Exactly as long as the model's trail: doubling would leave a third of every full one unused.
    if (trail.capacity() < a.trail.size()) {
      trail.shrink_to_fit();
      trail.reserve(a.trail.size());
    }
    if (!station) {
      // A fresh plane has no trail: nothing to reuse.
      const auto& before = pl.trail;
      std::size_t shift = 0;  // where this trail's first fix sits in the last one
      if (!a.trail.empty()) {
        const std::uint32_t first = position_id(a.trail.front().latitude, a.trail.front().longitude);
        shift = before.size();
        for (std::size_t k = 0; k < before.size(); ++k)
          if (before[k].id == first) {
            shift = k;
            break;
          }
      }
      for (std::size_t k = 0; k < a.trail.size(); ++k) {
        const TrailPoint& t = a.trail[k];
        const std::uint32_t id = position_id(t.latitude, t.longitude);
        const std::size_t j = shift + k;
        const bool reuse = k + 1 < a.trail.size() && j < before.size() && before[j].id == id;
        const bool here = k + 1 == a.trail.size() && t.latitude == a.latitude && t.longitude == a.longitude;
        const auto [du, dv] = here ? std::pair<float, float>{} :
                              offset_from(at, reuse ? pl.fix_at(before[j]) : unit_of(t.latitude, t.longitude));
        trail.push_back({du, dv, static_cast<float>(std::max(0.0, now_s - t.t)), id});
      }
    }
    pl.name = display_name(a);
    pl.ground_speed_kt = a.ground_speed_kt;
    pl.details = traffic_details(a);
    pl.lines = {};
    pl.at = at;
    pl.track_deg = a.track_deg;
    pl.altitude_ft = a.altitude_ft;
    pl.own = a.own;
    pl.station = station;
    pl.ground = likely_on_ground(a);
    pl.opacity = opacity;
    pl.trail.swap(trail);
  }
  s_->layout_dirty = true;
  update();
}

void MapCanvas::set_centre(GeoPoint centre) {
  s_->view.centre = {clamp_latitude(centre.lat), wrap_longitude(centre.lon)};
  s_->home_centre = s_->view.centre;
  view_changed(false);
}

GeoPoint MapCanvas::centre() const { return s_->view.centre; }

void MapCanvas::set_zoom_world_px(double world_px) {
  if (!std::isfinite(world_px)) return;
  s_->view.world_px = std::clamp(world_px, MIN_WORLD_PX, MAX_WORLD_PX);
  s_->home_world_px = s_->view.world_px;
  view_changed(false);
}

void MapCanvas::set_zoom_span_nm(double across_nm) {
  if (!(across_nm > 0.0) || !std::isfinite(across_nm)) return;
  sync_size();
  // metres_per_pixel scales with 1/world_px: solve for the width spanning `across_nm`.
  const double metres_per_px_now = s_->view.metres_per_pixel_at(s_->view.centre.lat);
  const double wanted = across_nm * METRES_PER_NM / s_->view.width_px;
  set_zoom_world_px(s_->view.world_px * metres_per_px_now / wanted);
}

const MapView& MapCanvas::view() const {
  sync_size();
  return s_->view;
}

void MapCanvas::sync_size() const {
  // A widget not yet shown gets its resize event late; its size is known at once.
  s_->view.width_px = std::max(1, width());
  s_->view.height_px = std::max(1, height());
}

void MapCanvas::set_ring_centre(std::optional<GeoPoint> centre) {
  if (s_->base.ring_centre() == centre) return;
  s_->base.set_ring_centre(centre);
  s_->background_dirty = true;
  update();
}

void MapCanvas::set_ring_radii_nm(std::vector<double> radii) {
  s_->base.set_ring_radii_nm(std::move(radii));
  s_->background_dirty = true;
  update();
}

void MapCanvas::select(const std::string& key) {
  if (s_->selected == key) return;
  s_->selected = key;
  s_->layout_dirty = true;  // the selected one's label goes first
  update();
}

const std::string& MapCanvas::selected() const { return s_->selected; }

void MapCanvas::set_airports(const AirportTable* table) {
  s_->airports.set_airports(table);
  s_->layout_dirty = true;
  update();
}

void MapCanvas::set_marked_airport(std::optional<std::size_t> index) {
  s_->airports.set_marked(index);
  s_->layout_dirty = true;
  update();
}

std::vector<std::string> MapCanvas::drawn_airport_codes(bool labelled_only) const {
  layout_if_needed();
  std::vector<std::string> codes;
  const AirportTable* t = s_->airports.airports();
  if (t == nullptr) return codes;
  for (const auto& d : s_->airports.drawn())
    if (!labelled_only || d.label) codes.push_back(t->all()[d.index].display_code());
  return codes;
}

void MapCanvas::set_route(std::optional<FlightRoute> route) {
  s_->route.set(std::move(route));
  update();
}

const std::optional<FlightRoute>& MapCanvas::route() const { return s_->route.route(); }

QString MapCanvas::route_text() const {
  const auto& r = s_->route.route();
  return r ? route_distance_text(*r, s_->own_position) : QString();
}

void MapCanvas::set_style(MapStyle style) {
  if (s_->style == style) return;
  s_->style = style;
  s_->sprites.clear();
  s_->background_dirty = true;
  s_->layout_dirty = true;
  update();
}

MapStyle MapCanvas::style() const { return s_->style; }

void MapCanvas::set_filter(const TrafficFilter& filter) {
  if (s_->filter == filter) return;
  s_->filter = filter;
  s_->layout_dirty = true;
  update();
}

const TrafficFilter& MapCanvas::filter() const { return s_->filter; }

void MapCanvas::set_conflicts(std::vector<ConflictMark> conflicts) {
  if (s_->conflicts == conflicts) return;
  s_->conflicts = std::move(conflicts);
  s_->conflicts_dirty = true;  // the red marks only: labels do not give way to them
  update();
}

void MapCanvas::layout_if_needed() const {
  sync_size();
  if (s_->layout_dirty || !same_view(s_->layout_view, s_->view)) {
    s_->layout_traffic();
  } else if (s_->conflicts_dirty) {
    s_->mark_conflicts();
  }
}

DrawnCounts MapCanvas::drawn_counts() const {
  layout_if_needed();
  return s_->counts;
}

QStringList MapCanvas::drawn_label_lines(const std::string& key) const {
  layout_if_needed();  // the planes as drawn now, not as at the last paint
  const auto it = s_->find_drawn(key);
  if (!it) return {};
  return s_->lines_of(s_->planes[s_->drawn[*it].plane]);
}

std::optional<QLineF> MapCanvas::drawn_leader(const std::string& key) const {
  layout_if_needed();  // the planes as drawn now, not as at the last paint
  const auto it = s_->find_drawn(key);
  if (!it) return std::nullopt;
  return s_->drawn[*it].leader;
}

std::optional<LabelSlot> MapCanvas::label_side(const std::string& key) const {
  const auto it = s_->label_sides.find(key);
  if (it == s_->label_sides.end()) return std::nullopt;
  return it->second;
}

bool MapCanvas::drawn_in_conflict(const std::string& key) const {
  layout_if_needed();  // the planes as drawn now, not as at the last paint
  const auto it = s_->find_drawn(key);
  return it && s_->drawn[*it].conflict;
}

const std::optional<RulerReading>& MapCanvas::ruler() const { return s_->ruler.reading(); }

void MapCanvas::clear_ruler() {
  if (!s_->ruler.reading()) return;
  s_->ruler.set(std::nullopt);
  update();
  if (on_ruler) on_ruler(std::nullopt);
}

std::vector<QString> MapCanvas::overlay_texts() const { return s_->base.texts(); }

std::optional<QPointF> MapCanvas::drawn_position(const std::string& key) const {
  const auto it = s_->find_drawn(key);
  if (!it) return std::nullopt;
  return s_->drawn[*it].pos;
}

bool MapCanvas::label_shown(const std::string& key) const {
  const auto it = s_->find_drawn(key);
  return it && s_->drawn[*it].label;
}

std::optional<double> MapCanvas::drawn_opacity(const std::string& key) const {
  const auto it = s_->find_drawn(key);
  if (!it) return std::nullopt;
  return s_->drawn[*it].opacity;
}

std::optional<QRectF> MapCanvas::drawn_label_rect(const std::string& key) const {
  const auto it = s_->find_drawn(key);
  if (!it || !s_->drawn[*it].label) return std::nullopt;
  return s_->drawn[*it].label_rect;
}

std::vector<std::string> MapCanvas::drawn_keys() const {
  std::vector<std::string> keys;
  keys.reserve(s_->drawn.size());
  for (const auto& d : s_->drawn) keys.push_back(d.key);
  return keys;
}

void MapCanvas::paintEvent(QPaintEvent*) {
  sync_size();
  State& s = *s_;
  const PaintContext ctx(s.view, s.style);
  const TrafficPalette& pal = s.palette();
  QPainter p(this);
  const qreal dpr = p.device()->devicePixelRatioF();
  if (s.background_dirty || s.background_dpr != dpr || !same_view(s.background_view, s.view)) {
    s.base.paint(s.background, ctx, dpr);
    s.overlay = s.base.overlay();
    s.background_view = s.view;
    s.background_dpr = dpr;
    s.background_dirty = false;
    s.layout_dirty = true;  // the overlay may have moved
    s.trail_image_valid = false;
  }
  layout_if_needed();

  // Smooth trails cost three times as much as plain ones; past a few thousand segments (dense
  // traffic, where single trails can hardly be told apart) they are drawn plain, straight into
  // a copy of the geography that lasts until the next layout: one picture to show per frame.
  std::array<QRgb, 2 * TRAIL_LEVELS> trail_colours;
  for (int own = 0; own < 2; ++own) {
    for (int level = 0; level < TRAIL_LEVELS; ++level) {
      QColor c = own ? pal.own : pal.trail;
      c.setAlphaF(static_cast<float>((level + 0.5) / TRAIL_LEVELS));
      trail_colours[static_cast<std::size_t>(own * TRAIL_LEVELS + level)] = c.rgba();
    }
  }
  if (s.trail_segments.size() <= MAX_SMOOTH_TRAIL_SEGMENTS) {
    p.drawPixmap(0, 0, s.background);
    for (auto& lines : s.trail_lines) lines.clear();
    for (const PlainLine& l : s.trail_segments) s.trail_lines[l.colour].emplace_back(l.x1, l.y1, l.x2, l.y2);
    p.setRenderHint(QPainter::Antialiasing, true);
    for (std::size_t c = 0; c < s.trail_lines.size(); ++c) {
      const auto& lines = s.trail_lines[c];
      if (lines.empty()) continue;
      p.setPen(QPen(QColor::fromRgba(trail_colours[c]), 1.0));  // up to 1 px the rasterizer takes its fast path
      p.drawLines(lines.data(), static_cast<int>(lines.size()));
    }
  } else {
    if (!s.trail_image_valid) {
      s.trail_image = s.background.toImage();
      if (s.trail_image.format() != QImage::Format_RGB32)
        s.trail_image.convertTo(QImage::Format_ARGB32_Premultiplied);
      // Writing detaches the copy from the geography's picture, which stays as it is.
      draw_plain_lines(s.trail_image, s.trail_segments, trail_colours, dpr);
      s.trail_image_valid = true;
    }
    p.drawImage(QPointF(0.0, 0.0), s.trail_image);
  }
  s.airports.paint(p, ctx);
  s.route.paint(p, ctx, s.own_position);
  p.setRenderHint(QPainter::Antialiasing, true);

  // Conflicting pairs joined in red, under their symbols.
  p.setPen(QPen(CONFLICT, 1.5, Qt::DashLine));
  for (const auto& [a, b] : s.conflict_pairs) p.drawLine(s.drawn[a].pos, s.drawn[b].pos);

  // The own, the selected aircraft and the stations are drawn exactly, on top; the rest from
  // sprites, those in a conflict (red, ringed) above the others.
  const auto exact = [&](const State::Plane& pl) { return pl.own || pl.station || (pl.key == s.selected && !pl.key.empty()); };
  for (const bool conflicts : {false, true}) {
    for (const auto& d : s.drawn) {
      const State::Plane& pl = s.planes[d.plane];
      if (d.conflict != conflicts || exact(pl)) continue;
      const QPixmap& sprite = s.sprite(pl.track_deg, dpr, d.conflict);
      const double side = sprite.width() / dpr;
      const QPointF corner(std::round(d.pos.x() - side / 2.0), std::round(d.pos.y() - side / 2.0));
      p.setOpacity(pl.opacity);
      p.drawPixmap(corner, sprite);
      if (d.conflict) {
        if (s.conflict_ring.isNull()) {
          const double r = TRAFFIC_HALF_PX + 3.0;
          const int ring_side = 2 * static_cast<int>(std::ceil(r + 1.0)) + 3;
          s.conflict_ring = QPixmap(static_cast<int>(std::ceil(ring_side * dpr)), static_cast<int>(std::ceil(ring_side * dpr)));
          s.conflict_ring.setDevicePixelRatio(dpr);
          s.conflict_ring.fill(Qt::transparent);
          QPainter rp(&s.conflict_ring);
          rp.setRenderHint(QPainter::Antialiasing, true);
          rp.setPen(QPen(CONFLICT, 1.5));
          rp.drawEllipse(QPointF(ring_side / 2.0, ring_side / 2.0), r, r);
        }
        const double ring_side = s.conflict_ring.width() / dpr;
        p.setOpacity(1.0);
        p.drawPixmap(QPointF(std::round(d.pos.x() - ring_side / 2.0), std::round(d.pos.y() - ring_side / 2.0)), s.conflict_ring);
      }
    }
  }
  p.setOpacity(1.0);
  for (const auto& d : s.drawn) {
    const State::Plane& pl = s.planes[d.plane];
    if (!exact(pl)) continue;  // drawn as a sprite above
    const bool chosen = pl.key == s.selected && !pl.key.empty();
    const float alpha = static_cast<float>(pl.opacity);
    if (pl.station) {
      QColor c = pal.station;
      c.setAlphaF(alpha);
      p.setPen(QPen(c, 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawPolygon(d.symbol);
      p.drawEllipse(d.pos, STATION_HALF_PX * 0.45, STATION_HALF_PX * 0.45);
    } else {
      QColor fill = d.conflict ? CONFLICT : (pl.own ? pal.own : pal.traffic);
      fill.setAlphaF(alpha);
      if (pl.own) {
        QColor edge(255, 255, 255);
        edge.setAlphaF(alpha);
        p.setPen(QPen(edge, 1.0));
      } else {
        p.setPen(Qt::NoPen);
      }
      p.setBrush(fill);
      p.drawPolygon(d.symbol);
    }
    if (d.conflict) {
      p.setPen(QPen(CONFLICT, 1.5));
      p.setBrush(Qt::NoBrush);
      const double r = (pl.own ? OWN_HALF_PX : TRAFFIC_HALF_PX) + 3.0;
      p.drawEllipse(d.pos, r, r);
    }
    if (chosen) {
      p.setPen(QPen(QColor(255, 255, 255), 1.5));
      p.setBrush(Qt::NoBrush);
      const double r = (pl.own ? OWN_HALF_PX : TRAFFIC_HALF_PX) + 5.5;
      p.drawEllipse(d.pos, r, r);
    }
  }

  // Leader lines, then the data blocks.
  p.setPen(QPen(s.style == MapStyle::scope ? LEADER_SCOPE : LEADER_MAP, 1.0));
  for (const auto& d : s.drawn) {
    if (d.label && d.leader) p.drawLine(*d.leader);
  }
  p.setFont(s.label_font);
  const double ascent = s.label_metrics.ascent();
  const double line_h = s.label_metrics.height();
  for (const auto& d : s.drawn) {
    if (!d.label) continue;
    const State::Plane& pl = s.planes[d.plane];
    QRectF rect = d.label_rect;
    if (s.drag == State::Drag::label && s.dragging && s.drag_key == d.key) {
      rect.moveCenter(s.last_drag_pos);
      p.setPen(QPen(s.style == MapStyle::scope ? LEADER_SCOPE : LEADER_MAP, 1.0));
      p.drawLine(d.pos, rect.center());
    }
    QColor c = d.conflict ? CONFLICT
                          : (pl.own ? pal.own : (pl.key == s.selected ? pal.selected_label : (pl.station ? pal.station : pal.label)));
    c.setAlphaF(static_cast<float>(pl.opacity));
    p.setPen(c);
    QPointF origin(rect.left() + LABEL_PAD_PX, rect.top() + LABEL_PAD_PX / 2.0 + ascent);
    for (const QString& line : s.lines_of(pl)) {
      p.drawText(origin, line);
      origin.ry() += line_h;
    }
  }

  // The time to closest approach, at the middle of each pair.
  p.setFont(s.alert_font);
  const QFontMetricsF afm(s.alert_font);
  for (std::size_t i = 0; i < s.conflict_pairs.size(); ++i) {
    const auto& [a, b] = s.conflict_pairs[i];
    const QPointF mid = (s.drawn[a].pos + s.drawn[b].pos) / 2.0;
    const QString& text = s.conflict_texts[i];
    const QRectF box(mid.x() - afm.horizontalAdvance(text) / 2.0 - 3.0, mid.y() - afm.height() / 2.0 - 1.0,
                     afm.horizontalAdvance(text) + 6.0, afm.height() + 2.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 0, 0, 200));
    p.drawRoundedRect(box, 2.0, 2.0);
    p.setPen(CONFLICT);
    p.drawText(box, Qt::AlignCenter, text);
  }

  s.ruler.paint(p, ctx);
}

void MapCanvas::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  sync_size();
  update();
}

void MapCanvas::view_changed(bool by_user) {
  update();
  if (by_user && on_user_moved) on_user_moved();
}

void MapCanvas::zoom_by(QPointF anchor, double factor) {
  sync_size();
  const double before = s_->view.world_px;
  s_->view.zoom_about({anchor.x(), anchor.y()}, factor);
  if (s_->view.world_px != before) view_changed(true);
}

void MapCanvas::click_at(QPointF pos) {
  std::string hit;
  double best = PICK_RADIUS_PX * PICK_RADIUS_PX;
  for (const auto& d : s_->drawn) {
    const QPointF delta = d.pos - pos;
    const double dist2 = QPointF::dotProduct(delta, delta);
    if (dist2 <= best) {
      best = dist2;
      hit = d.key;
    }
  }
  if (hit.empty()) {
    // A label stands for its aircraft too; the top-most (drawn last) wins.
    for (auto it = s_->drawn.rbegin(); it != s_->drawn.rend(); ++it) {
      if (it->label && it->label_rect.contains(pos)) {
        hit = it->key;
        break;
      }
    }
  }
  if (hit.empty()) {
    // An airport under the click is marked (and said), the aircraft selection cleared.
    const AirportTable* table = s_->airports.airports();
    std::optional<std::size_t> airport;
    double nearest = PICK_RADIUS_PX * PICK_RADIUS_PX;
    for (const auto& d : s_->airports.drawn()) {
      const QPointF delta = d.pos - pos;
      const double dist2 = QPointF::dotProduct(delta, delta);
      if (dist2 <= nearest) {
        nearest = dist2;
        airport = d.index;
      }
    }
    if (airport && table != nullptr) {
      set_marked_airport(airport);
      if (on_airport_selected) on_airport_selected(*airport);
    }
  }
  select(hit);
  if (on_selected) on_selected(hit);
}

void MapCanvas::mousePressEvent(QMouseEvent* event) {
  State& s = *s_;
  const QPointF pos = event->position();
  const bool ruler = event->button() == Qt::RightButton ||
                     (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier));
  if (!ruler && event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  sync_size();
  s.press_pos = pos;
  s.last_drag_pos = pos;
  s.dragging = false;
  s.drag = State::Drag::pan;
  if (ruler) {
    s.drag = State::Drag::ruler;
    const GeoPoint g = s.view.to_geo(pos.x(), pos.y());
    s.ruler.set(measure(g, g));
    update();
    return;
  }
  if (s.style == MapStyle::scope) {
    layout_if_needed();
    for (auto it = s.drawn.rbegin(); it != s.drawn.rend(); ++it) {
      if (it->label && it->label_rect.contains(pos)) {
        s.drag = State::Drag::label;
        s.drag_key = it->key;
        break;
      }
    }
  }
}

void MapCanvas::mouseMoveEvent(QMouseEvent* event) {
  sync_size();
  State& s = *s_;
  const QPointF pos = event->position();
  if (s.press_pos && (event->buttons() & (Qt::LeftButton | Qt::RightButton))) {
    if (!s.dragging && QLineF(*s.press_pos, pos).length() >= DRAG_THRESHOLD_PX) s.dragging = true;
    if (s.dragging) {
      switch (s.drag) {
        case State::Drag::pan: {
          const QPointF d = pos - s.last_drag_pos;
          s.view.pan_by(d.x(), d.y());
          view_changed(true);
          break;
        }
        case State::Drag::ruler: {
          const GeoPoint from = s.ruler.reading() ? s.ruler.reading()->from : s.view.to_geo(s.press_pos->x(), s.press_pos->y());
          s.ruler.set(measure(from, s.view.to_geo(pos.x(), pos.y())));
          update();
          if (on_ruler) on_ruler(s.ruler.reading());
          break;
        }
        case State::Drag::label:
          update();
          break;
        case State::Drag::none:
          break;
      }
      s.last_drag_pos = pos;
    }
  }
  if (on_cursor) on_cursor(s.view.to_geo(pos.x(), pos.y()));
}

void MapCanvas::mouseReleaseEvent(QMouseEvent* event) {
  State& s = *s_;
  if (!s.press_pos || (event->button() != Qt::LeftButton && event->button() != Qt::RightButton))
    return QWidget::mouseReleaseEvent(event);
  const bool was_drag = s.dragging;
  const State::Drag drag = s.drag;
  s.press_pos.reset();
  s.dragging = false;
  s.drag = State::Drag::none;
  switch (drag) {
    case State::Drag::ruler:
      if (!was_drag) clear_ruler();  // a click without a drag measures nothing
      return;
    case State::Drag::label:
      if (was_drag) {
        // The side whose place lies nearest the drop point.
        const auto it = s.find_drawn(s.drag_key);
        if (it) {
          const LabelRequest& req = s.drawn[*it].request;
          double best = std::numeric_limits<double>::infinity();
          LabelSlot side = LabelSlot::NorthEast;
          for (int k = 0; k < LABEL_SLOT_COUNT; ++k) {
            const ScreenRect r = label_rect(req, static_cast<LabelSlot>(k), LABEL_GAP_PX);
            const QPointF c(r.x + r.width / 2.0, r.y + r.height / 2.0);
            const double d2 = QPointF::dotProduct(c - event->position(), c - event->position());
            if (d2 < best) {
              best = d2;
              side = static_cast<LabelSlot>(k);
            }
          }
          s.label_sides[s.drag_key] = side;
          s.layout_dirty = true;
        }
        s.drag_key.clear();
        update();
        return;
      }
      s.drag_key.clear();
      break;
    default:
      if (was_drag) return;
      break;
  }
  clear_ruler();
  click_at(event->position());
}

void MapCanvas::wheelEvent(QWheelEvent* event) {
  const int dy = event->angleDelta().y();
  if (dy == 0) return QWidget::wheelEvent(event);
  // One notch (120) zooms by √2.
  zoom_by(event->position(), std::pow(2.0, dy / 240.0));
  event->accept();
}

void MapCanvas::keyPressEvent(QKeyEvent* event) {
  sync_size();
  const QPointF middle(s_->view.width_px / 2.0, s_->view.height_px / 2.0);
  const double step_x = s_->view.width_px / 5.0;
  const double step_y = s_->view.height_px / 5.0;
  switch (event->key()) {
    case Qt::Key_Escape:
      clear_ruler();
      break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
      zoom_by(middle, 2.0);
      break;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
      zoom_by(middle, 0.5);
      break;
    case Qt::Key_Left:
      s_->view.pan_by(step_x, 0.0);
      view_changed(true);
      break;
    case Qt::Key_Right:
      s_->view.pan_by(-step_x, 0.0);
      view_changed(true);
      break;
    case Qt::Key_Up:
      s_->view.pan_by(0.0, step_y);
      view_changed(true);
      break;
    case Qt::Key_Down:
      s_->view.pan_by(0.0, -step_y);
      view_changed(true);
      break;
    case Qt::Key_Home: {
      MapView& v = s_->view;
      if (v.centre == s_->home_centre && v.world_px == s_->home_world_px) {
        // Already home: show the whole world.
        v.centre = {0.0, s_->home_centre.lon};
        v.world_px = std::max(MIN_WORLD_PX, std::min(v.width_px, v.height_px));
        view_changed(true);
      } else {
        v.centre = s_->home_centre;
        v.world_px = s_->home_world_px;
        update();
        if (on_home) on_home();
      }
      break;
    }
    default:
      QWidget::keyPressEvent(event);
  }
}

void MapCanvas::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (on_cursor) on_cursor(std::nullopt);
}

}  // namespace tarvik::map
