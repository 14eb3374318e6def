#include "reference_server.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "airports.h"
#include "config_utils.h"
#include "json_limits.h"
#include "path_text.h"
#include "text_utils.h"
#include "world_data.h"

namespace tarvik::tools {

using ordered_json = nlohmann::ordered_json;

std::filesystem::path default_map_data_file() {
  std::string file = TARVIK_WORLD_DATA_FILE;
#ifdef _WIN32
  // A cross-build knows the file by its Unix path, which wine shows as drive Z:.
  if (file.starts_with('/')) file = "Z:" + file;
#endif
  return path_from_utf8(file);
}

std::string shorten_key(const std::string& key) {
  if (key.empty()) return "-";
  if (key.size() <= 6) return std::string(1, key.front()) + "…";
  return key.substr(0, 4) + "…" + key.substr(key.size() - 2);
}

namespace {

struct Aircraft {
  std::string icao_address;
  std::string callsign;
  ordered_json position;  // the last position body
  double heard_at = 0;    // server clock
};

// The map data for the page, read once at start; nothing when it cannot be read.
struct MapData {
  std::optional<map::WorldData> world;
  std::string problem;
};

MapData read_map_data(const std::filesystem::path& file) {
  if (file.empty()) return {std::nullopt, "no map data file given"};
  std::FILE* f = open_file(file, "rb");
  if (!f) return {std::nullopt, "cannot read " + path_utf8(file) + " (" + std::strerror(errno) + ")"};
  std::string bytes;
  char buf[64 * 1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return {std::nullopt, "cannot read " + path_utf8(file)};
  try {
    return {map::parse_world_data(bytes), ""};
  } catch (const map::WorldDataError& e) {
    return {std::nullopt, path_utf8(file) + ": " + e.what()};
  }
}

// The part of the segment a→b within the box, as the parameters t0 ≤ t1 along it (Liang–Barsky);
// false when none of it is.
bool clip_segment(const map::GeoPoint& a, const map::GeoPoint& b, const map::GeoBox& box, double& t0, double& t1) {
  t0 = 0;
  t1 = 1;
  const double dlat = b.lat - a.lat, dlon = b.lon - a.lon;
  const double p[4] = {-dlon, dlon, -dlat, dlat};
  const double q[4] = {a.lon - box.min_lon, box.max_lon - a.lon, a.lat - box.min_lat, box.max_lat - a.lat};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
    if (t0 > t1) return false;
  }
  return true;
}

// Drops the points nearer than `step` degrees to the one kept before them (the ends stay), and
// the whole line when it is smaller than that.
void thin(std::vector<map::GeoPoint>& line, double step) {
  if (step <= 0 || line.size() < 2) return;
  const auto close_to = [step](const map::GeoPoint& a, const map::GeoPoint& b) {
    return std::abs(a.lat - b.lat) < step && std::abs(a.lon - b.lon) < step;
  };
  const auto box = map::bounds_of(line);
  if (box.max_lat - box.min_lat < step && box.max_lon - box.min_lon < step) {
    line.clear();
    return;
  }
  std::size_t kept = 1;
  for (std::size_t i = 1; i + 1 < line.size(); ++i)
    if (!close_to(line[i], line[kept - 1])) line[kept++] = line[i];
  if (kept >= 2 && close_to(line.back(), line[kept - 1])) --kept;  // the end replaces its near neighbour
  line[kept++] = line.back();
  line.resize(kept);
}

// Degrees with 4 decimals (the map data's own resolution), without trailing zeros.
void append_degrees(std::string& out, double value) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4).ptr;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (text.find('.') != std::string_view::npos) {
    while (text.back() == '0') text.remove_suffix(1);
    if (text.back() == '.') text.remove_suffix(1);
  }
  out += text == "-0" ? "0" : text;
}

// {"layer": …, "polylines": [[[lat, lon], …], …]}: the layer's lines cut to the box.
std::string polylines_json(const char* layer_name, const map::WorldLayer* layer, const map::GeoBox& box, double step) {
  std::string out = std::string("{\"layer\":\"") + layer_name + "\",\"polylines\":[";
  bool first_line = true;
  const auto emit = [&](std::vector<map::GeoPoint>& line) {
    thin(line, step);
    if (line.size() >= 2) {
      out += first_line ? "[" : ",[";
      first_line = false;
      for (std::size_t i = 0; i < line.size(); ++i) {
        out += i ? ",[" : "[";
        append_degrees(out, line[i].lat);
        out += ',';
        append_degrees(out, line[i].lon);
        out += ']';
      }
      out += ']';
    }
    line.clear();
  };
  if (layer) {
    std::vector<std::size_t> meeting;
    map::cull_polylines(*layer, box, meeting);
    std::vector<map::GeoPoint> run;
    for (const std::size_t index : meeting) {
      const auto& points = layer->polylines[index].points;
      for (std::size_t i = 1; i < points.size(); ++i) {
        double t0 = 0, t1 = 1;
        if (!clip_segment(points[i - 1], points[i], box, t0, t1)) {
          emit(run);
          continue;
        }
        const auto at = [&](double t) {
          return map::GeoPoint{points[i - 1].lat + t * (points[i].lat - points[i - 1].lat),
                               points[i - 1].lon + t * (points[i].lon - points[i - 1].lon)};
        };
        if (run.empty() || t0 > 0) {
          emit(run);
          run.push_back(at(t0));
        }
        run.push_back(t1 < 1 ? at(t1) : points[i]);
        if (t1 < 1) emit(run);
      }
      emit(run);
    }
  }
  out += "]}";
  return out;
}

// The map fits itself to the traffic and draws the coastlines and borders of the view (with a
// margin) behind it, from /api/map/coastlines; without map data (404) it has its grid only.
const char* const PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvik reference server</title>
<style>
body{font-family:sans-serif;margin:16px;background:#f4f5f7}
table{border-collapse:collapse;background:#fff}td,th{border:1px solid #ccc;padding:4px 8px;font-size:13px}
#map{background:#dfe9f3;border:1px solid #99a;margin-top:12px}
#map text{font-size:12px;fill:#223}
</style></head><body>
<h2>Tarvik reference server</h2>
<div id="summary">loading…</div>
<table id="list"><thead><tr><th>ICAO</th><th>Callsign</th><th>Lat</th><th>Lon</th><th>Alt ft</th><th>Track</th><th>GS kt</th><th>Squawk</th><th>Age s</th></tr></thead><tbody></tbody></table>
<svg id="map" width="960" height="540" viewBox="0 0 960 540"></svg>
<script>
const W=960,H=540,MARGIN=0.25,MIN_SPAN_DEG=0.5,SVG='http://www.w3.org/2000/svg';
let background={coastline:[],border:[]},fetched=null,loading=false,noMapData=false,last=null;
function viewBox(v){const ls=v.w/v.k;return {south:v.lat-v.h/2,north:v.lat+v.h/2,west:v.lon-ls/2,east:v.lon+ls/2};}
// Asked for again when the view leaves the area fetched or is zoomed in more than twice.
function needsBackground(v){
  if(!fetched)return true;
  const b=viewBox(v);
  return b.south<fetched.south||b.north>fetched.north||b.west<fetched.west||b.east>fetched.east||(b.north-b.south)*4<fetched.north-fetched.south;
}
// The view plus half its size on each side, thinned to about a pixel.
async function loadBackground(v){
  if(loading||noMapData||!needsBackground(v))return false;
  loading=true;
  const b=viewBox(v),dh=(b.north-b.south)/2,dw=(b.east-b.west)/2;
  const want={south:b.south-dh,north:b.north+dh,west:b.west-dw,east:b.east+dw};
  const q='&south='+Math.max(-90,want.south).toFixed(4)+'&west='+Math.max(-180,want.west).toFixed(4)+'&north='+Math.min(90,want.north).toFixed(4)+'&east='+Math.min(180,want.east).toFixed(4)+'&step='+(v.h/H).toFixed(5);
  try{
    const got={};
    for(const layer of ['coastline','border']){
      const r=await fetch('/api/map/coastlines?layer='+layer+q);
      if(r.status===404){noMapData=true;return false;}
      if(!r.ok)return false;
      const j=await r.json();got[layer]=Array.isArray(j.polylines)?j.polylines:[];
    }
    background=got;fetched=want;return true;
  }catch(e){return false;}finally{loading=false;}
}
// Aircraft at 0,0 have no position yet (a client registers there first).
function placed(list){return list.filter(a=>a.position.latitude!==0||a.position.longitude!==0);}
// The view around the aircraft: their bounding box with a margin, at least MIN_SPAN_DEG wide
// and high, stretched to the map's shape; longitudes shrink with the latitude.
function fitToTraffic(list){
  if(!list.length)return {lat:20,lon:0,k:1,w:360,h:202.5};
  let lat0=90,lat1=-90,lon0=180,lon1=-180;
  for(const a of list){const p=a.position;lat0=Math.min(lat0,p.latitude);lat1=Math.max(lat1,p.latitude);lon0=Math.min(lon0,p.longitude);lon1=Math.max(lon1,p.longitude);}
  const lat=(lat0+lat1)/2,lon=(lon0+lon1)/2,k=Math.max(0.1,Math.cos(lat*Math.PI/180));
  let h=Math.max(MIN_SPAN_DEG,(lat1-lat0)*(1+2*MARGIN)),w=Math.max(MIN_SPAN_DEG,(lon1-lon0)*(1+2*MARGIN))*k;
  if(w/h<W/H)w=h*W/H;else h=w*H/W;
  return {lat,lon,k,w,h};
}
function project(v,lat,lon){return [W/2+(lon-v.lon)*v.k/v.w*W,H/2-(lat-v.lat)/v.h*H];}
function add(map,name,attrs,text){const e=document.createElementNS(SVG,name);for(const k in attrs)e.setAttribute(k,attrs[k]);if(text!==undefined)e.textContent=text;map.appendChild(e);return e;}
function drawGrid(map,v){
  const span=v.h,step=span>60?30:span>20?10:span>6?2:span>2?1:0.25;
  for(let lat=Math.ceil((v.lat-v.h/2)/step)*step;lat<=v.lat+v.h/2;lat+=step){const y=project(v,lat,v.lon)[1];add(map,'line',{x1:0,y1:y,x2:W,y2:y,stroke:'#c5d3e0'});}
  const lonSpan=v.w/v.k;
  for(let lon=Math.ceil((v.lon-lonSpan/2)/step)*step;lon<=v.lon+lonSpan/2;lon+=step){const x=project(v,v.lat,lon)[0];add(map,'line',{x1:x,y1:0,x2:x,y2:H,stroke:'#c5d3e0'});}
}
function drawLines(map,v,lines,style){
  for(const line of lines){
    if(!Array.isArray(line)||line.length<2)continue;
    add(map,'polyline',Object.assign({points:line.map(p=>project(v,p[0],p[1]).map(n=>n.toFixed(1)).join(',')).join(' '),fill:'none'},style));
  }
}
// Borders lighter and under the coastlines, both under the aircraft.
function drawBackground(map,v){
  drawLines(map,v,background.border,{stroke:'#aab8c8','stroke-width':0.8,'stroke-dasharray':'4 3'});
  drawLines(map,v,background.coastline,{stroke:'#5a6f88','stroke-width':1.2});
}
function drawAircraft(map,v,a){
  const p=a.position,[x,y]=project(v,p.latitude,p.longitude),t=(p.track||0)*Math.PI/180;
  add(map,'line',{x1:x,y1:y,x2:x+16*Math.sin(t),y2:y-16*Math.cos(t),stroke:'#d33','stroke-width':2});
  add(map,'circle',{cx:x,cy:y,r:4,fill:'#d33'});
  add(map,'text',{x:x+7,y:y-6},a.callsign);
}
function draw(list){
  const map=document.getElementById('map');map.innerHTML='';
  const view=fitToTraffic(list);
  drawGrid(map,view);drawBackground(map,view);
  for(const a of list)drawAircraft(map,view,a);
  loadBackground(view).then(changed=>{if(changed&&last===list)draw(list);});
}
async function refresh(){
  try{
    const r=await fetch('/api/state');const s=await r.json();
    document.getElementById('summary').textContent=s.aircraft.length+' aircraft, up '+s.uptime_seconds+' s'+(noMapData?' (no map data)':'');
    const body=document.querySelector('#list tbody');body.innerHTML='';
    for(const a of s.aircraft){
      const p=a.position;const tr=document.createElement('tr');
      for(const v of [a.icao_address,a.callsign,p.latitude.toFixed(4),p.longitude.toFixed(4),Math.round(p.altitude),Math.round(p.track),Math.round(p.ground_speed),p.squawk_code||'',a.age_seconds.toFixed(1)]){const td=document.createElement('td');td.textContent=v;tr.appendChild(td);}
      body.appendChild(tr);
    }
    last=placed(s.aircraft);draw(last);
  }catch(e){document.getElementById('summary').textContent='server not reachable';}
}
refresh();setInterval(refresh,1000);
</script></body></html>
)HTML";

bool has_number(const ordered_json& body, const char* key) {
  return body.contains(key) && body[key].is_number() && std::isfinite(body[key].get<double>());
}

constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
constexpr std::size_t MAX_CONNECTION_THREADS = 1024;

// The paths it serves and their methods, for 405 on the others.
const std::map<std::string, std::string> ALLOWED = {
    {"/", "GET, HEAD"},
    {"/api/health", "GET, HEAD"},
    {"/api/client/version", "GET, HEAD"},
    {"/api/flightplan", "PUT"},
    {"/api/position", "PUT, DELETE"},
    {"/api/airport", "GET, HEAD"},
    {"/api/traffic", "GET, HEAD"},
    {"/api/state", "GET, HEAD"},
    {"/api/map/coastlines", "GET, HEAD"},
};

// Control characters as \xNN, so that what a client sends cannot start a line of its own.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// One thread per connection, started as connections arrive: a slow client holds only its own,
// so the others are still answered. httplib's fixed pool has about one thread per core.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < MAX_CONNECTION_THREADS) {
      try {
        threads_.emplace_back([this] { work(); });
        return;
      } catch (const std::system_error&) {
        // out of threads: the ones there are take it in turn
      }
    }
    wake_.notify_one();
  }
  void shutdown() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();  // enqueue is no longer called by now
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct ReferenceServer::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;
  double started_at = 0;
  socket_t listening{};  // for a longer queue than httplib's 5 (a second listen() on Linux)

  std::mutex mutex;  // guards the two below
  std::map<std::string, ordered_json> plans;     // by API key
  std::map<std::string, Aircraft> aircraft;      // by API key
  MapData map_data;  // read at start, then only read

  double now() const {
    if (options.clock) return options.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void log(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::string out = line + "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
  }
  static void reply(httplib::Response& res, int status, const ordered_json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace), "application/json");
  }
  // The key of a call that needs one; answers 401 itself and gives absent when it is not valid.
  std::optional<std::string> authorised(const httplib::Request& req, httplib::Response& res) const {
    const std::string key = req.get_header_value("X-API-Key");
    if (key.empty()) {
      reply(res, 401, {{"detail", "Missing API key"}});
      return std::nullopt;
    }
    if (!options.api_keys.contains(key)) {
      reply(res, 401, {{"detail", "Invalid API key"}});
      return std::nullopt;
    }
    return key;
  }
  void prune_locked(double t) {
    for (auto it = aircraft.begin(); it != aircraft.end();)
      it = t - it->second.heard_at > options.expiry_s ? aircraft.erase(it) : std::next(it);
  }
  std::string callsign_for_locked(const std::string& key, const std::string& icao) const {
    const auto plan = plans.find(key);
    if (plan != plans.end() && plan->second.contains("callsign") && plan->second["callsign"].is_string() &&
        !plan->second["callsign"].get<std::string>().empty())
      return plan->second["callsign"].get<std::string>();
    return "TVK" + icao.substr(0, 4);  // assigned when the plan names none
  }
  // The stored plan's model and airports, when it names them, under the plan's own member names.
  void add_plan_details_locked(const std::string& key, ordered_json& entry) const {
    const auto plan = plans.find(key);
    if (plan == plans.end()) return;
    for (const char* member : {"airplane_model", "departure_airport", "arrival_airport"}) {
      const auto it = plan->second.find(member);
      if (it != plan->second.end() && it->is_string() && !it->get<std::string>().empty()) entry[member] = *it;
    }
  }
  void install();
};

namespace {

// The page's background lines in a box, by default the whole world.
void serve_map_lines(const MapData& data, const httplib::Request& req, httplib::Response& res) {
  const auto bad = [&res](const std::string& detail) { ReferenceServer::Impl::reply(res, 400, {{"detail", detail}}); };
  if (!data.world) {
    ReferenceServer::Impl::reply(res, 404, {{"detail", "no map data: " + data.problem}});
    return;
  }
  const std::string layer_name = req.has_param("layer") ? req.get_param_value("layer") : "coastline";
  if (layer_name != "coastline" && layer_name != "border") return bad("layer must be coastline or border");
  map::GeoBox box{-90, 90, -180, 180};
  const char* const sides[] = {"south", "west", "north", "east"};
  double* const values[] = {&box.min_lat, &box.min_lon, &box.max_lat, &box.max_lon};
  const auto given = std::count_if(std::begin(sides), std::end(sides), [&req](const char* side) { return req.has_param(side); });
  if (given != 0 && given != 4) return bad("give all of south, west, north and east, or none");
  for (int i = 0; i < 4 && given; ++i) {
    const auto value = text::parse_decimal(req.get_param_value(sides[i]));
    if (!value) return bad(std::string(sides[i]) + " must be a number");
    *values[i] = *value;
  }
  if (std::abs(box.min_lat) > 90 || std::abs(box.max_lat) > 90) return bad("south and north must be within -90 and 90");
  if (std::abs(box.min_lon) > 180 || std::abs(box.max_lon) > 180) return bad("west and east must be within -180 and 180");
  if (box.min_lat > box.max_lat) return bad("south must not be greater than north");
  if (box.min_lon > box.max_lon) return bad("west must not be greater than east (no box across the 180th meridian)");
  double step = 0;
  if (req.has_param("step")) {
    const auto value = text::parse_decimal(req.get_param_value("step"));
    if (!value || *value < 0 || *value > 10) return bad("step must be a number from 0 to 10 (degrees)");
    step = *value;
  }
  const auto kind = layer_name == "border" ? map::WorldLayerKind::Border : map::WorldLayerKind::Coastline;
  res.status = 200;
  res.set_content(polylines_json(layer_name.c_str(), data.world->layer(kind), box, step), "application/json");
}

}  // namespace

void ReferenceServer::Impl::install() {
  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    log(escaped(req.method) + " " + escaped(req.path) + " " + std::to_string(res.status) + " key=" +
        escaped(shorten_key(req.get_header_value("X-API-Key"))));
  });
  // Without SO_REUSEPORT: a second server on a taken port must fail instead of sharing it.
  server.set_socket_options([this](socket_t sock) {
    listening = sock;
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
  // Loopback clients send a request at once; one that trickles it is dropped.
  server.set_read_timeout(1, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(1);
  server.set_payload_max_length(MAX_BODY_BYTES);
  server.new_task_queue = [] { return new ConnectionThreads; };
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.headers.clear();
    reply(res, 500, {{"detail", "Internal Server Error"}});
  });
  // httplib's own refusals come without a body; the API always answers JSON.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string detail = res.status == 400 ? "Bad Request" : res.status == 404 ? "Not Found" : "Request refused";
    if (res.status == 413) detail = "body too large (at most " + std::to_string(MAX_BODY_BYTES) + " bytes)";
    reply(res, res.status, {{"detail", detail}});
    return httplib::Server::HandlerResponse::Handled;
  }));

  for (const auto& [path, allowed] : ALLOWED) {
    const auto refuse = [allowed = allowed](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", allowed);
      reply(res, 405, {{"detail", "Method Not Allowed"}});
    };
    if (allowed.find("GET") == std::string::npos) server.Get(path, refuse);
    if (allowed.find("PUT") == std::string::npos) server.Put(path, refuse);
    if (allowed.find("DELETE") == std::string::npos) server.Delete(path, refuse);
    server.Post(path, refuse);
    server.Patch(path, refuse);
    server.Options(path, refuse);
  }
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(PAGE, "text/html; charset=utf-8"); });
  server.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, {{"status", "ok"}, {"uptime_seconds", static_cast<long long>(now() - started_at)}});
  });
  server.Get("/api/client/version", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string variant = req.has_param("variant") ? req.get_param_value("variant") : "stable";
    reply(res, 200, {{"latest_version", options.latest_version}, {"download_url", options.download_url},
                     {"changelog_url", ""}, {"variant", variant}});
  });
  server.Put("/api/flightplan", [this](const httplib::Request& req, httplib::Response& res) {
    const auto key = authorised(req, res);
    if (!key) return;
    auto body = parse_json_bounded_or_discarded<ordered_json>(req.body);
    if (body.is_discarded() || !body.is_object()) {
      reply(res, 422, {{"detail", "body must be a JSON object"}});
      return;
    }
    for (const char* member : {"departure_airport", "arrival_airport"}) {
      if (!body.contains(member)) continue;
      const auto& code = body[member];
      if (!code.is_string() || !find_any_airport(code.get<std::string>())) {
        reply(res, 400, {{"detail", "invalid airport code: " + (code.is_string() ? code.get<std::string>() : code.dump())}});
        return;
      }
    }
    if (body.contains("callsign") && !body["callsign"].is_string()) {
      reply(res, 422, {{"detail", "callsign must be a string"}});
      return;
    }
    const std::lock_guard lock(mutex);
    plans[*key] = body;
    reply(res, 200, {{"message", "Flight plan registered"}});
  });
  server.Put("/api/position", [this](const httplib::Request& req, httplib::Response& res) {
    const auto key = authorised(req, res);
    if (!key) return;
    auto body = parse_json_bounded_or_discarded<ordered_json>(req.body);
    ordered_json missing = ordered_json::array();
    for (const char* member : {"latitude", "longitude", "altitude", "track", "ground_speed", "vertical_speed", "timestamp"})
      if (body.is_discarded() || !body.is_object() || !has_number(body, member))
        missing.push_back({{"loc", {"body", member}}, {"msg", "field required (a number)"}});
    if (missing.empty()) {
      if (std::abs(body["latitude"].get<double>()) > 90)
        missing.push_back({{"loc", {"body", "latitude"}}, {"msg", "must be within -90 and 90"}});
      if (std::abs(body["longitude"].get<double>()) > 180)
        missing.push_back({{"loc", {"body", "longitude"}}, {"msg", "must be within -180 and 180"}});
      if (body.contains("squawk_code") && !body["squawk_code"].is_string())
        missing.push_back({{"loc", {"body", "squawk_code"}}, {"msg", "must be a string"}});
    }
    if (!missing.empty()) {
      reply(res, 422, {{"detail", missing}});
      return;
    }
    const double t = now();
    const std::string icao = compute_own_icao(*key).value_or("000000");
    const std::lock_guard lock(mutex);
    prune_locked(t);
    auto& a = aircraft[*key];
    a.icao_address = icao;
    a.callsign = callsign_for_locked(*key, icao);
    a.position = body;
    a.heard_at = t;
    reply(res, 200, {{"status", "ok"}});
  });
  server.Delete("/api/position", [this](const httplib::Request& req, httplib::Response& res) {
    const auto key = authorised(req, res);
    if (!key) return;
    const std::lock_guard lock(mutex);
    const bool removed = aircraft.erase(*key) > 0;
    reply(res, 200, {{"status", removed ? "removed" : "not present"}});
  });
  server.Get("/api/airport", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const auto found = find_any_airport(req.get_param_value("icao_code"));
    if (!found) {
      reply(res, 404, {{"detail", "Airport not found"}});
      return;
    }
    ordered_json answer = {{"icao_code", found->icao}, {"name", found->name}, {"latitude", found->latitude},
                           {"longitude", found->longitude}};
    // Without a known elevation the member is left out rather than made up.
    if (found->elevation_known) answer["elevation_ft"] = found->elevation_ft;
    reply(res, 200, answer);
  });
  server.Get("/api/traffic", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const auto lat = text::parse_decimal(req.get_param_value("lat"));
    const auto lon = text::parse_decimal(req.get_param_value("lon"));
    const auto radius = text::parse_decimal(req.has_param("radius_miles") ? req.get_param_value("radius_miles") : "50");
    if (!lat || !lon || !radius) {
      reply(res, 422, {{"detail", "lat, lon and radius_miles must be numbers"}});
      return;
    }
    const double t = now();
    ordered_json list = ordered_json::array();
    const std::lock_guard lock(mutex);
    prune_locked(t);
    for (const auto& [key, a] : aircraft) {
      const double alat = a.position["latitude"].get<double>(), alon = a.position["longitude"].get<double>();
      if (distance_miles(*lat, *lon, alat, alon) > *radius) continue;
      ordered_json entry = {{"icao_address", a.icao_address}, {"callsign", a.callsign}};
      for (const char* member : {"latitude", "longitude", "altitude", "track", "ground_speed", "vertical_speed"})
        entry[member] = a.position[member];
      entry["squawk_code"] = a.position.value("squawk_code", std::string());
      add_plan_details_locked(key, entry);
      entry["last_update"] = a.heard_at;
      list.push_back(entry);
    }
    reply(res, 200, {{"traffic", list}});
  });
  // Everything, for the page; no key.
  server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    const double t = now();
    ordered_json list = ordered_json::array();
    const std::lock_guard lock(mutex);
    prune_locked(t);
    for (const auto& [key, a] : aircraft)
      list.push_back({{"icao_address", a.icao_address}, {"callsign", a.callsign}, {"position", a.position},
                      {"age_seconds", t - a.heard_at}});
    reply(res, 200, {{"uptime_seconds", static_cast<long long>(t - started_at)}, {"aircraft", list}});
  });
  // Coastlines or borders for the page: ?layer=coastline|border, optionally only within
  // ?south=&west=&north=&east= (degrees) and thinned to ?step= degrees. No key.
  server.Get("/api/map/coastlines", [this](const httplib::Request& req, httplib::Response& res) { serve_map_lines(map_data, req, res); });
}


ReferenceServer::ReferenceServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) { impl_->install(); }
ReferenceServer::~ReferenceServer() { stop(); }

void ReferenceServer::start() {
  impl_->started_at = impl_->now();
  if (!impl_->map_data.world) impl_->map_data = read_map_data(impl_->options.map_data_file);
  // Loopback only: this server is for trying the suite on one machine.
  if (impl_->options.port == 0) {
    const int port = impl_->server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    impl_->port = static_cast<std::uint16_t>(port);
  } else {
    if (!impl_->server.bind_to_port("127.0.0.1", impl_->options.port))
      throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(impl_->options.port) +
                               " (the port is taken, perhaps by another server, or not allowed)");
    impl_->port = impl_->options.port;
  }
  ::listen(impl_->listening, SOMAXCONN);
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

void ReferenceServer::stop() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ReferenceServer::port() const { return impl_->port; }
const std::string& ReferenceServer::map_data_problem() const { return impl_->map_data.problem; }

}  // namespace tarvik::tools
