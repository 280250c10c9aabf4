#!/usr/bin/python3
"""Writes the update feed (an RSS appcast) for one release of the Windows program.

usage: scripts/release/write-appcast.py --version 1.0.2 --url https://.../setup.exe
           --installer setup.exe (--signature BASE64 | --key update-key.pem)
           [--notes-link https://.../notes.html] [--description TEXT] [--title TEXT] [--out FILE]

The length comes from the installer; the signature is given, or made with the private key
(scripts/release/sign-update.sh). The feed goes to --out, or to standard output. With --key
and --out the feed itself is signed too (FILE.sig beside it, scripts/release/sign-feed.sh):
the program refuses a feed without a valid signature, so a feed written with --signature must
be signed with sign-feed.sh before it is published.
"""
import argparse
import os
import subprocess
import sys
from xml.sax.saxutils import escape, quoteattr

SPARKLE = "http://www.andymatuschak.org/xml-namespaces/sparkle"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--installer", required=True)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--signature")
    group.add_argument("--key")
    parser.add_argument("--notes-link")
    parser.add_argument("--description")
    parser.add_argument("--title")
    parser.add_argument("--out")
    args = parser.parse_args()

    if not args.url.startswith("https://") and not os.environ.get("VEXLO_APPCAST_ALLOW_HTTP"):
        sys.exit("write-appcast: the installer's address must be https")
    signature = args.signature
    if signature is None:
        here = os.path.dirname(os.path.abspath(__file__))
        signature = subprocess.run([os.path.join(here, "sign-update.sh"), args.key, args.installer],
                                   check=True, capture_output=True, text=True).stdout.strip()
    length = os.path.getsize(args.installer)
    title = args.title or "Version " + args.version

    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             '<rss version="2.0" xmlns:sparkle=%s>' % quoteattr(SPARKLE),
             "  <channel>",
             "    <title>Vexlo VPN Client</title>",
             "    <item>",
             "      <title>%s</title>" % escape(title)]
    if args.notes_link:
        lines.append("      <sparkle:releaseNotesLink>%s</sparkle:releaseNotesLink>" % escape(args.notes_link))
    if args.description:
        lines.append("      <description>%s</description>" % escape(args.description))
    lines += ["      <enclosure url=%s length=\"%d\" type=\"application/octet-stream\"" % (quoteattr(args.url), length),
              "                 sparkle:os=\"windows\" sparkle:version=%s" % quoteattr(args.version),
              "                 sparkle:edSignature=%s/>" % quoteattr(signature),
              "    </item>",
              "  </channel>",
              "</rss>"]
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w", encoding="utf-8") as out:
            out.write(text)
        if args.key:
            here = os.path.dirname(os.path.abspath(__file__))
            subprocess.run(["bash", os.path.join(here, "sign-feed.sh"), args.key, args.out],
                           check=True, capture_output=True)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
