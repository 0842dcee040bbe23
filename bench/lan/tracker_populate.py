#!/usr/bin/env python3
"""Sets up the swarms tracker_announce.lua announces into: 100 torrents x 50 peers, one
announce per connection, then checks that a further announce of each torrent is answered 200
with all 50 peers. Prints the whitelist form of the hashes with --hashes.

    tracker_populate.py <port>      (127.0.0.1 only)
    tracker_populate.py --hashes
"""
import http.client
import re
import sys

TORRENTS, PEERS = 100, 50


def info_hash(torrent):
    return bytes([torrent]) + b"\xab" * 19


def escaped(raw):
    return "".join("%%%02X" % b for b in raw)


def announce(port, torrent, peer):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", "/announce?info_hash=%s&peer_id=-CV0001-%012d&port=%d"
                 "&uploaded=0&downloaded=0&left=1000&compact=1"
                 % (escaped(info_hash(torrent)), peer, 20000 + peer),
                 headers={"Connection": "close"})
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    return reply.status, body


def peer_count(body):
    """Peers of a reply in either model: compact (6 bytes each) or a list of dictionaries."""
    compact = re.search(rb"5:peers(\d+):", body)
    if compact:
        return int(compact.group(1)) // 6
    return body.count(b"2:ip")


def main():
    if sys.argv[1:] == ["--hashes"]:
        for torrent in range(TORRENTS):
            print(info_hash(torrent).hex())
        return 0
    port = int(sys.argv[1])
    for peer in range(PEERS):
        for torrent in range(TORRENTS):
            status, body = announce(port, torrent, peer)
            if status != 200:
                print("announce %d/%d: status %d %r" % (torrent, peer, status, body[:80]))
                return 1
    counts = set()
    for torrent in range(TORRENTS):
        status, body = announce(port, torrent, 0)
        counts.add((status, peer_count(body)))
    if counts != {(200, PEERS)}:
        print("after set-up (status, peers) were %s, wanted 200 with %d" % (sorted(counts), PEERS))
        return 1
    print("port %d: %d torrents x %d peers" % (port, TORRENTS, PEERS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
