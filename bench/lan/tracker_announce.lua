-- wrk request mix for tracker announces. Argument "one": 1 torrent with 50 peers; "many": 100
-- torrents x 50 peers. Every announce comes from 127.0.0.1, so peers differ by port.
local mode = "one"
local counter = 0

function init(args)
  mode = args[1] or "one"
  counter = math.random(0, 4999)
end

function request()
  counter = counter + 1
  local torrent, peer
  if mode == "one" then
    torrent, peer = 0, counter % 50
  else
    torrent, peer = counter % 100, math.floor(counter / 100) % 50
  end
  local hash = string.format("%%%02X", torrent) .. string.rep("%AB", 19)
  local path = "/announce?info_hash=" .. hash ..
               "&peer_id=-CV0001-" .. string.format("%012d", peer) ..
               "&port=" .. (20000 + peer) .. "&uploaded=0&downloaded=0&left=0&compact=0"
  return wrk.format("GET", path)
end
