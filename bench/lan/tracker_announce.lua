-- wrk request mix for tracker announces, one announce per connection (Connection: close), over
-- the swarms tracker_populate.py set up: 100 torrents x 50 peers, all from 127.0.0.1, so peers
-- differ by port. compact=1: the reference tracker answers only compact requests; ours
-- ignores the flag and answers the dictionary model (a longer body with the same peers).
--
-- Every reply must be status 200 with a non-empty peer list; done() prints the counts and
-- ends wrk with status 1 otherwise.
local counter = 0
local threads = {}
bad_status, no_peers, checked = 0, 0, 0

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  counter = math.random(0, 4999)
end

local function hash(torrent)
  return string.format("%%%02X", torrent) .. string.rep("%AB", 19)
end

function request()
  counter = counter + 1
  local torrent, peer = counter % 100, math.floor(counter / 100) % 50
  local path = "/announce?info_hash=" .. hash(torrent) ..
               "&peer_id=-CV0001-" .. string.format("%012d", peer) ..
               "&port=" .. (20000 + peer) .. "&uploaded=0&downloaded=0&left=1000&compact=1"
  return wrk.format("GET", path, {["Connection"] = "close"})
end

-- Ours: "5:peersl" and at least one dictionary; the reference: "5:peers<n>:" with n >= 6.
local function has_peers(body)
  if body:find("5:peersld", 1, true) then return true end
  local n = body:match("5:peers(%d+):")
  return n ~= nil and tonumber(n) >= 6
end

function response(status, headers, body)
  checked = checked + 1
  if status ~= 200 then
    bad_status = bad_status + 1
  elseif not has_peers(body) then
    no_peers = no_peers + 1
  end
end

function done(summary, latency, requests)
  local bad, empty, total = 0, 0, 0
  for _, t in ipairs(threads) do
    bad = bad + t:get("bad_status")
    empty = empty + t:get("no_peers")
    total = total + t:get("checked")
  end
  io.write(string.format("checked %d replies: %d not 200, %d without peers\n", total, bad, empty))
  if bad > 0 or empty > 0 or total == 0 then os.exit(1) end
end
