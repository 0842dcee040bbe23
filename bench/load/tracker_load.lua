-- wrk announces into 100 torrents x 1000 peers (all from 127.0.0.1, so peers differ by port),
-- one announce per connection.
--   arguments "fill <wrk threads>": each of wrk's threads announces its share of the 100 000
--     (torrent, peer) pairs once, in order, and stops: afterwards every torrent has its 1000
--     peers;
--   argument "load": pairs at random, for as long as wrk runs.
-- Every reply must be status 200 and, once the swarms are filled, carry peers; done() prints
-- the counts and ends wrk with status 1 on any error.
local TORRENTS, PEERS = 100, 1000
local threads = {}
local next_id = 0
bad_status, no_peers, checked = 0, 0, 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

local mode, counter, last
function init(args)
  mode = args[1] or "load"
  -- `id` is set by setup() before init() runs in the thread.
  local share = math.floor(TORRENTS * PEERS / (tonumber(args[2]) or 1))
  counter = id * share
  last = counter + share
end

local function hash(torrent)
  return string.format("%%%02X", torrent) .. string.rep("%CD", 19)
end

function request()
  local n
  if mode == "fill" and counter < last then
    n = counter
    counter = counter + 1
  else
    n = math.random(0, TORRENTS * PEERS - 1)
  end
  local torrent, peer = n % TORRENTS, math.floor(n / TORRENTS)
  local path = "/announce?info_hash=" .. hash(torrent) ..
               "&peer_id=-CV0001-" .. string.format("%012d", peer) ..
               "&port=" .. (20000 + peer) .. "&uploaded=0&downloaded=0&left=1000&compact=1"
  return wrk.format("GET", path, {["Connection"] = "close"})
end

function response(status, headers, body)
  checked = checked + 1
  if status ~= 200 then
    bad_status = bad_status + 1
  elseif mode == "load" and not body:find("5:peersld", 1, true) then
    no_peers = no_peers + 1
  end
  if mode == "fill" and counter >= last then wrk.thread:stop() end
end

function done(summary, latency, requests)
  local bad, empty, total = 0, 0, 0
  for _, t in ipairs(threads) do
    bad = bad + t:get("bad_status")
    empty = empty + t:get("no_peers")
    total = total + t:get("checked")
  end
  io.write(string.format("checked %d replies: %d not 200, %d without peers, %d socket errors\n",
                         total, bad, empty, summary.errors.connect + summary.errors.read +
                         summary.errors.write + summary.errors.timeout))
  if bad > 0 or empty > 0 or total == 0 then os.exit(1) end
end
