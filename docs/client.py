#!/usr/bin/env python3
"""Asks a VornaFile server for its volumes and one search: client.py QUERY

Exit codes: 0 answered, 1 the server refused the search, 2 usage,
3 no server answers on the socket."""
import json, os, socket, struct, sys

def call(sock, request):
    payload = json.dumps(request, ensure_ascii=False).encode()
    sock.sendall(struct.pack("<I", len(payload)) + payload)
    head = sock.recv(4, socket.MSG_WAITALL)
    body = sock.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL) if len(head) == 4 else b""
    if not body:
        raise ConnectionError("the server closed the connection")
    return json.loads(body)

def write(stream, lines):
    """Writes lines on stream (sys.stdout or sys.stderr). One that is closed
    (client.py txt >&-) or whose reader has gone (client.py txt | head) wanted
    no more: the rest is dropped without a word."""
    if stream is None:
        return
    try:
        for line in lines:
            print(line, file=stream)
        stream.flush()
    except OSError:
        # Python would try the flush again at exit, complain and exit with 120.
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())

def show(lines):
    write(sys.stdout, lines)

def fail(code, text):
    write(sys.stderr, [f"client.py: {text}"])
    sys.exit(code)

if len(sys.argv) != 2:
    fail(2, "usage: client.py QUERY (lists the volumes and the first 20 names holding QUERY)")
suffix = os.environ.get("VORNA_PIPE_SUFFIX", "dev")
runtime = os.environ.get("XDG_RUNTIME_DIR", "")
if not os.path.isabs(runtime):
    runtime = f"/tmp/vornafile-{os.getuid()}"
path = os.path.join(runtime, f"vornafile-engine-{suffix}.sock")
try:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(path)
        volumes = call(sock, {"id": 1, "type": "status"})["volumes"]
        reply = call(sock, {"id": 2, "type": "search", "query": sys.argv[1], "limit": 20})
except FileNotFoundError:
    fail(3, f"no server at {path}: start one (scripts/run.sh), or set XDG_RUNTIME_DIR "
            "and VORNA_PIPE_SUFFIX as the server has them")
except ConnectionRefusedError:
    fail(3, f"no server answers at {path} (the socket of a server that ended): start one (scripts/run.sh)")
except PermissionError:
    fail(3, f"no access to {path}: run this as the user the server serves")
except ConnectionError as e:
    fail(3, f"the server at {path} closed the connection ({e}): "
            "it serves only its own user; run this as that user")
except OSError as e:
    fail(3, f"cannot connect to {path}: {e.strerror or e}")
show(f"{v['mount']} {v['state']} {v['entries']} entries" for v in volumes)
if not reply["ok"]:
    fail(1, f"{reply['code']}: {reply['message']}")
show([f"{reply['total']} found"] +
     [f"{row['size']} {row['path']} {row.get('path_bytes', '')}".rstrip() for row in reply.get("rows", [])])
