#!/usr/bin/env python3
"""Asks a VornaFile server for its volumes and one search: client.py QUERY"""
import json, os, socket, struct, sys

def call(sock, request):
    payload = json.dumps(request, ensure_ascii=False).encode()
    sock.sendall(struct.pack("<I", len(payload)) + payload)
    head = sock.recv(4, socket.MSG_WAITALL)
    body = sock.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL) if len(head) == 4 else b""
    if not body:
        raise ConnectionError("the server closed the connection")
    return json.loads(body)

suffix = os.environ.get("VORNA_PIPE_SUFFIX", "dev")
runtime = os.environ.get("XDG_RUNTIME_DIR", "")
if not os.path.isabs(runtime):
    runtime = f"/tmp/vornafile-{os.getuid()}"
path = os.path.join(runtime, f"vornafile-engine-{suffix}.sock")
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
    sock.connect(path)
    for volume in call(sock, {"id": 1, "type": "status"})["volumes"]:
        print(volume["mount"], volume["state"], volume["entries"], "entries")
    reply = call(sock, {"id": 2, "type": "search", "query": sys.argv[1], "limit": 20})
    if not reply["ok"]:
        sys.exit(f"{reply['code']}: {reply['message']}")
    print(reply["total"], "found")
    for row in reply.get("rows", []):
        print(f"{row['size']} {row['path']} {row.get('path_bytes', '')}".rstrip())
