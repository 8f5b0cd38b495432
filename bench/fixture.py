#!/usr/bin/env python3
"""Builds the benchmark's front-end root and services file.

Usage: fixture.py WORKDIR [BIG_MIB]

WORKDIR/www/index.html        start page, about 1.5 KB
WORKDIR/www/app.js            script, 120 KB
WORKDIR/www/img/*.png         a few images (4-40 KB)
WORKDIR/www/big.bin           BIG_MIB MiB (default 64)
WORKDIR/www/api/services      the services file again, so that the comparison servers
                              serve /api/services as a static file
WORKDIR/services.json         services file: 20 records, compact JSON, about 2.6 KB
WORKDIR/upload.png            a 20 KB image for the add-service workload
Content is deterministic (fixed seed), so every run serves the same bytes.
"""
import json
import os
import random
import struct
import sys
import uuid
import zlib

rng = random.Random(20240601)


def png(width, height, noise):
    """A valid RGB PNG; noise (0..1) sets how much of it is random (incompressible)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)  # filter: none
        for x in range(width):
            if rng.random() < noise:
                raw += bytes((rng.randrange(256), rng.randrange(256), rng.randrange(256)))
            else:
                raw += bytes(((x * 7) & 255, (y * 5) & 255, 128))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


NAMES = ["grafana", "prometheus", "gitea", "jenkins", "nextcloud", "jellyfin", "vault",
         "keycloak", "minio", "portainer", "traefik", "sonarqube", "kibana", "rancher",
         "harbor", "argocd", "mattermost", "bitwarden", "home-assistant", "pihole"]


def main():
    work = sys.argv[1]
    big_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    www = os.path.join(work, "www")
    os.makedirs(os.path.join(www, "img"), exist_ok=True)
    os.makedirs(os.path.join(www, "api"), exist_ok=True)

    records = []
    for i, name in enumerate(NAMES):
        records.append({
            "alt": name,
            "href": f"https://{name}.lan/",
            "img": f"img/{name}.png",
            "key": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
            "text": name.replace("-", " ").title(),
        })
    services = json.dumps(records, separators=(",", ":"))
    for path in (os.path.join(work, "services.json"), os.path.join(www, "api", "services")):
        with open(path, "w") as f:
            f.write(services)

    # The start page: a realistic head, a mount point, the script.
    body_lines = "".join(
        f'    <noscript><a href="https://{n}.example.org/">{n}</a></noscript>\n' for n in NAMES[:8])
    index = (
        "<!doctype html>\n<html lang=\"en\">\n<head>\n"
        "  <meta charset=\"utf-8\">\n"
        "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "  <meta name=\"description\" content=\"Start page with tiles for the services of this site\">\n"
        "  <title>Services</title>\n"
        "  <link rel=\"icon\" href=\"img/favicon.png\">\n"
        "  <style>body{margin:0;font-family:system-ui,sans-serif;background:#f4f5f7}"
        "main{display:grid;grid-template-columns:repeat(auto-fill,minmax(9rem,1fr));gap:1rem;"
        "padding:1rem}a.tile{display:flex;flex-direction:column;align-items:center;padding:1rem;"
        "border-radius:.5rem;background:#fff;color:#222;text-decoration:none}"
        "a.tile img{width:4rem;height:4rem}</style>\n"
        "  <script type=\"module\" src=\"app.js\" defer></script>\n"
        "</head>\n<body>\n  <header><h1>Services</h1><nav><a href=\"/\">Tiles</a> "
        "<a href=\"/update\">Update</a></nav></header>\n"
        "  <main id=\"app\" aria-live=\"polite\">\n" + body_lines + "  </main>\n"
        "</body>\n</html>\n")
    index += "<!--" + "." * max(0, 1536 - len(index) - 8) + "-->\n"
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write(index)

    # A 120 KB script made of plausible, varied lines.
    words = ["tile", "service", "render", "fetch", "state", "route", "image", "link",
             "update", "list", "element", "value", "index", "node", "event", "handler"]
    js = []
    size = 0
    n = 0
    while size < 120 * 1024:
        a, b, c = rng.choice(words), rng.choice(words), rng.choice(words)
        line = (f"export function {a}{b.title()}{n}({c}, opts) {{ const {b} = {c}?.{a} ?? "
                f"{rng.randrange(1 << 30)}; return opts.{c}({b}, \"{a}-{n}\"); }}\n")
        js.append(line)
        size += len(line)
        n += 1
    text = "".join(js)[: 120 * 1024]
    with open(os.path.join(www, "app.js"), "w") as f:
        f.write(text)

    for name, (w, h, noise) in {"favicon": (16, 16, 0.2), "grafana": (64, 64, 0.3),
                                "gitea": (96, 96, 0.4), "jenkins": (128, 128, 0.5)}.items():
        with open(os.path.join(www, "img", name + ".png"), "wb") as f:
            f.write(png(w, h, noise))
    with open(os.path.join(work, "upload.png"), "wb") as f:
        f.write(png(82, 82, 1.0))  # about 20 KB, incompressible

    block = bytes(rng.randrange(256) for _ in range(1 << 16))
    with open(os.path.join(www, "big.bin"), "wb") as f:
        for _ in range(big_mib * 16):
            f.write(block)


if __name__ == "__main__":
    main()
