"""A client that no one here wrote: Debian's python3-websockets.

Usage: python_client.py <port> <scenario>. Prints one line per observation;
the C++ test compares the whole output.
"""
import asyncio
import json
import sys

import websockets


async def main_route(port):
    uri = f"ws://127.0.0.1:{port}/?api_version=1"
    async with websockets.connect(uri) as first, websockets.connect(uri) as second:
        await first.send("echo:from python")
        print("first:", await first.recv())
        print("second:", await second.recv())
    async with websockets.connect(f"ws://127.0.0.1:{port}/censoring_module") as censoring:
        await censoring.send(b"\x00\x01\xfe\xff")
        print("censoring:", await censoring.recv())


async def refused(port):
    for path, origin in [("/?api_version=01", None), ("/nowhere", None),
                         ("/?api_version=1", "https://evil.example")]:
        try:
            async with websockets.connect(f"ws://127.0.0.1:{port}{path}", origin=origin):
                print(path, "accepted")
        except websockets.exceptions.InvalidStatusCode as e:
            print(path, "refused", e.status_code)


async def config(port):
    """The main route's own messages, replies printed exactly as received."""
    uri = f"ws://127.0.0.1:{port}/?api_version=1"
    async with websockets.connect(uri, origin="http://localhost:5173") as ws:
        await ws.send(json.dumps({"type": "get_execution_providers"}))
        print(await ws.recv())
        await ws.send(json.dumps({"type": "get_config"}))
        reply = await ws.recv()
        print(reply)
        values = json.loads(reply)["payload"]
        values["debugPerformanceOverlay"] = True
        values["keybindsExit"]["key"] = 16
        await ws.send(json.dumps({"type": "set_config", "payload": values}))
        await ws.send(json.dumps({"type": "get_config"}))
        changed = json.loads(await ws.recv())["payload"]
        print(changed["debugPerformanceOverlay"], changed["keybindsExit"])
        await ws.send(json.dumps({"type": "restore_config"}))
        print(await ws.recv() == reply)


SCENARIOS = {"main_route": main_route, "refused": refused, "config": config}

if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(SCENARIOS[sys.argv[2]](int(sys.argv[1])), 60))
