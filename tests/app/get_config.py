"""Asks a running program for its configuration over the local WebSocket API
with Debian's python3-websockets, and prints the reply as received.

Usage: get_config.py <port>
"""
import asyncio
import json
import sys

import websockets


async def get_config(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/?api_version=1") as ws:
        await ws.send(json.dumps({"type": "get_config"}))
        print(await ws.recv())


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(get_config(int(sys.argv[1])), 60))
