#!/usr/bin/env python3
"""Writes the seed corpora from the cases of the unit-test tables. Run from anywhere; it
rewrites fuzz/corpus/<target>/seed-NN files and leaves every other file (inputs kept from
campaigns) alone."""
import base64
import gzip
import io
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))

ID = "0b5f8c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e"
PARENT = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"
HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
ITEM = ('{"id":"%s","type":"file","name":"Plan.txt","mime_type":"text/plain","size_bytes":12,'
        '"content_hash":"%s","parent_id":"%s","created_at":"2024-01-02T03:04:05Z",'
        '"updated_at":"2024-01-03T00:00:00Z","trashed_at":null,"role":"owner"}') % (ID, HASH, PARENT)
FOLDER = ('{"id":"{%s}","type":{"folder":null},"name":"Docs","parent_id":null,'
          '"created_at":"c","updated_at":"u","role":"editor"}') % PARENT


def page(items, extra=""):
    return '{"protocol":2,"full_snapshot":true,"items":%s,"next_cursor":"c2","sync_anchor":"a1"%s}' % (items, extra)


SEEDS = {
    "strict_json": [
        '{"name":"a","count":3}',
        '{"count":3,"name":"a","note":"n","flag":true,"kind":"folder","size":-5,"tags":["x","y"]}',
        '{"name":"a","count":3,"other":[1,{"x":[]}],"note":null,"kind":{"file":null}}',
        ' ["a", 3, "n", true] ',
        '{"name":"a","count":3,"name":"b"}',
        '{"name":"a","count":4294967296}',
        '{"name":"a","count":1e2}',
        '{"name":"a","count":3} x',
        '{"name":"a",}',
        '{"name":"\\q"}',
        '{"name":"\\ud83d\\ude00 \\u00e9t\\u00e9","count":0}',
        '\ufeff{}',
        '{\n"count": 1\n}',
        '[[[[[[[[[[]]]]]]]]]]',
        '-0.0e-7',
    ],
    "feed_page": [
        page("[%s,%s]" % (ITEM, FOLDER)),
        '{"items":[],"sync_anchor":"s","extra":{"x":[1]}}',
        '{"protocol":null,"items":[],"next_cursor":null,"sync_anchor":""}',
        '[2, false, [], null, "s"]',
        '{"protocol":2,"items":[["i", {"folder":null}, "Docs", null, -1, null, null, "c", "u", null, "reader"]],"sync_anchor":"s"}',
        '{"protocol":2.0,"items":[],"sync_anchor":"s"}',
        '{"protocol":256,"items":[],"sync_anchor":"s"}',
        '{"full_snapshot":null,"items":[],"sync_anchor":"s"}',
        '[2, true, [], null, "s", 1]',
        page('[{"id":"i","type":{"file":null,"folder":null},"name":"n","created_at":"c","updated_at":"u"}]'),
        page('[{"id":"i","type":"file","name":"n","size_bytes":9223372036854775808,"created_at":"c","updated_at":"u"}]'),
        page('[{"id":"urn:uuid:%s","type":"file","name":"n","created_at":"c","updated_at":"u","role":"reader"}]' % ID),
    ],
    "feed_item": [
        ITEM,
        '{"id":"i","type":"folder","name":"n","created_at":"c","updated_at":"u","unknown":[{"a":1}]}',
        '{"id":"i","type":"file","name":"n","created_at":"c"}',
        '{"id":"i","id":"j","type":"file","name":"n","created_at":"c","updated_at":"u"}',
        '{"id":"i","type":"Folder","name":"n","created_at":"c","updated_at":"u"}',
        '["i","file","n",null,null,null,null,"c","u",null,null]',
        '["i","file","n",null,null,null,null,"c","u",null,null,"x"]',
        '{"id":"i","type":"file","name":"a\\u0000b\\n\\"","size_bytes":-9223372036854775808,"created_at":"","updated_at":""}',
    ],
    "upload_parts": ["[]", "[1,2,5]", " [ 1 , 2 ] ", "[1,2] x", "[-1]", "[1.5]", "{}", "", "[4294967295,0,4294967296]", "[-0]", "\ufeff[1]"],
    "retry_record": [
        '{"fingerprint":"f","attempts":3,"next_try":1700000000}',
        '{"next_try":-5,"attempts":4294967295,"fingerprint":"a\\"b","x":[1]}',
        '["f",1,2]',
        '["f",1,2,3]',
        '{}',
        'pas du JSON',
        '{"fingerprint":"f","attempts":1,"attempts":2,"next_try":0}',
        '{"fingerprint":"f","attempts":-1,"next_try":0}',
    ],
    "move_journal": [
        '[]',
        '[{"expected_hash":"%s","remote_id":"r1","from":"a/x.txt","to":"b","stage":".zorvik/moves/0123456789abcdef0123456789abcdef","parent_id":null,"updated_at":"u"}]' % HASH,
        ' [{"to":"b","from":"a","stage":"s","remote_id":"r","updated_at":"","extra":1}] ',
        '[[null,"r","a","b","s",null,""]]',
        '[[null,"r","a","b","s",null]]',
        '[{"remote_id":"r","remote_id":"q","from":"a","to":"b","stage":"s","updated_at":""}]',
        '[{"remote_id":"r","from":"a","to":"b","stage":"s"}]',
        '[] x',
        '{}',
    ],
    "sync_contexts": [
        '[]',
        '[{"slug":null,"name":"Personnel","enabled":true,"root_path":"/home/camille/Zorvik"}]',
        '[{"name":"Acme","enabled":false,"root_path":"/srv/acme","slug":"acme","color":"blue"}]',
        '[{"slug":"a","name":"A","root_path":"/a"}]',
        '[{"slug":"a","slug":"b","name":"A","enabled":true,"root_path":"/a"}]',
        '[] ]',
        'pas du JSON',
        '\ufeff[]',
    ],
    "content_range": [
        "bytes 0-99/100", "bytes +5-9/10", "bytes */100", "bytes 0-*/100", "Bytes 0-1/2", "bytes 0 - 1/2",
        "bytes 5-4/10", "bytes 0-10/10", "bytes 0-18446744073709551614/18446744073709551615",
        "bytes 0-1/18446744073709551616", "bytes\t0-1/2", b"bytes 0-1/2\x80",
    ],
    "header_lines": [
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\ncontent-range: bytes 0-1/2\r\nCONTENT-RANGE: x\r\n\r\n",
        "HTTP/2 302\r\nlocation:  https://example.com/a \t\r\n\r\n",
        "HTTP/1.1 99999999999999999999 OK\r\n\r\n",
        "no colon here\r\n:\r\nA:\r\n",
    ],
    "callback_request": [
        "GET /callback?state=S0123456789abcdefghijklmnopqrstu&code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /favicon.ico HTTP/1.1\r\n\r\n",
        "GET /callback?state=S&code=C&state=T HTTP/1.1\r\n\r\n",
        "GET /callback?state=S&error=access_denied&code=C HTTP/1.1\r\n\r\n",
        "GET /callback?code=a+b%2Fc&state=S HTTP/1.1\r\n\r\n",
        "GET /callback/ HTTP/1.1\r\n\r\n",
        "GET /callback?state&code=&=x&&%zz=1 HTTP/1.1\r\n\r\n",
        "POST /callback#frag?state=S HTTP/1.0\r\n\r\n",
        "GET http://127.0.0.1/callback HTTP/1.1\r\n\r\n",
        "GET  /callback HTTP/1.1\r\n\r\n",
        "GET \\callback?state=S HTTP/1.1\r\n\r\n",
    ],
    "url": [
        "https://drive.example.com:8443/api/v1?x=1#f", "HTTP://LocalHost:80/", "http://127.1/", "http://[0:0::1]:9/",
        "http://0x7f.1/", "https://user:pw@host/", "https://host?", "https://host#", "ftp://files.example/",
        "drive.example.com", "https://bücher.example/", "https://xn--bcher-kva.example/", "file:///etc/x",
        "file://localhost/x", "mailto:a@b", "foo://H:0/p", "http://[::ffff:1.2.3.4]/", "https://%41.example/",
        "http://127.0.0.1\\@evil.example/", "https:\\\\host\\path", "  https://host/a\tb\n ",
    ],
    "server_address": [
        "https://drive.example.com", "https://drive.example.com:8443/api", "http://localhost:8080",
        "HTTP://LOCALHOST:8080", "http://127.1", "http://[0:0:0:0:0:0:0:1]/", "http://127.0.0.2", "http://[::2]",
        "https://user@host", "https://user:pw@host", "https://host?", "https://host#", "ftp://host",
        "drive.example.com", "http://127.0.0.1\\@evil.example/", "https://host\\@evil.example/",
        "http://127.0.0.1:80@evil.example/", "https://@host/", "https:443", "https:/host/", "https:host",
        "http://127.0.0.1\\@192.0.2.1/drive/F", "https://host/p.tar.gz?sig=1#x", "https://host?@evil.example/",
        "http://127.0.0.1/p?\\@evil.example",
    ],
    "discovery": [
        "https://drive.example.com\n" + '{"authorization_endpoint":"https://id.example.com/realms/z/protocol/openid-connect/auth","token_endpoint":"https://id.example.com/realms/z/protocol/openid-connect/token","client_id":"web","desktop_client_id":"desktop","api_base_url":"https://api.example.com/","realm":"z"}',
        "http://127.0.0.1:8000/\n" + '{"authorization_endpoint":"http://127.0.0.1:9000/auth","token_endpoint":"http://127.0.0.1:9000/token","client_id":"c","issuer":"http://127.0.0.1:9000","logout_endpoint":null,"userinfo_endpoint":"http://127.0.0.1:9000/me"}',
        "https://drive.example.com\n" + '{"authorization_endpoint":"https://id.example.com/a","token_endpoint":"https://id.example.com:443/t","client_id":"c","desktop_client_id":""}',
        "https://drive.example.com\n" + '{"authorization_endpoint":"https://id.example.com/a","token_endpoint":"https://id.example.com/t","client_id":"c","issuer":"https://other.example.com"}',
        "https://drive.example.com\n" + '{"authorization_endpoint":"https://id.example.com/a?x","token_endpoint":"https://id.example.com/t","client_id":"c"}',
        "https://drive.example.com\n" + '{"client_id":"c","client_id":"d","authorization_endpoint":"a","token_endpoint":"t"}',
        "https://drive.example.com\n<html></html>",
        "https://drive.example.com\n" + '["https://a","https://t","c"]',
    ],
    "token_reply": [
        '{"access_token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJzdWItMSIsImlzcyI6Imh0dHBzOi8vaWQuZXhhbXBsZS5jb20vcmVhbG1zL3pvcnZpayJ9.","refresh_token":"r","expires_in":300}',
        '{"access_token":"h.eyJzdWIiOiJzdWItMiJ9","expires_in":1000000,"token_type":"Bearer"}',
        '{"access_token":"h.eyJzdWIiOiJzdWItMSIsImlzcyI6Imh0dHBzOi8vZXZpbC5leGFtcGxlIn0.s","refresh_token":""}',
        '{"access_token":"h.eyJzdWIiOiIifQ.s"}',
        '{"access_token":"h.WzFd.s","refresh_token":null,"expires_in":null}',
        '{"access_token":"x","expires_in":-1}',
        '{"access_token":"x","expires_in":1.5}',
        '{"access_token":"x","access_token":"y"}',
        '["x"]',
    ],
    "jwt_claims": [
        "eyJhbGciOiJub25lIn0.eyJzdWIiOiJzdWItMSIsImlzcyI6Imh0dHBzOi8vaWQuZXhhbXBsZS5jb20ifQ.c2ln",
        "h.eyJzdWIiOiJzdWItMSJ9", "sans-point", "h.e30=.s", "h.e3.s", "h.e31.s", "h.WzFd.s", "h.bm9uIGpzb24.s",
        "h..s", "h.!!!!.s",
    ],
    "api_error": [
        b"\x01\x91" + '{"error":"Un dossier de ce nom existe déjà"}'.encode(),
        b"\x01\x91" + b'{"error":5}',
        b"\x01\x9c" + b'{"current":{"updated_at":"2024"}}',
        b"\x01\x9c",
        b"\x01\xf4" + ("é" * 600).encode(),
        b"\x00\xc8" + b'{"id":"f1","updated_at":"u","content_hash":""}',
        b"\x00\xc8" + b'{"upload_id":"up","part_size":5242880}',
        b"\x00\xc8" + b'{"upload_id":"up","part_size":-1}',
        b"\x00\xc8" + b'{"used_bytes":10,"max_bytes":100,"percent":0.1}',
        b"\x00\xc8" + b'{"used_bytes":9223372036854775808,"max_bytes":1}',
        b"\x01\x91\xff\xfe not utf-8",
        b"\x01\xad" + b'{"id":7}',
    ],
}


MANIFEST_PACKAGE = '"linux-x86_64":{"url":"https://a/p.tar.gz","signature":"sig","extra":1}'
SIG_LINE = base64.b64encode(b"ED" + bytes(range(8)) + bytes(range(64))).decode()
LEGACY_SIG_LINE = base64.b64encode(b"Ed" + bytes(range(8, 16)) + bytes(64)).decode()
GLOBAL_LINE = base64.b64encode(bytes(range(64, 128))).decode()
COMMENT = "timestamp:1700000000\tversion:0.1.0-beta.6\tfile:zorvik-fichiers-0.1.0-beta.6-linux-x86_64.tar.gz"


def signature(sig_line=SIG_LINE, comment=COMMENT, end="\n"):
    return end.join(["untrusted comment: signature from minisign secret key", sig_line,
                     "trusted comment: " + comment, GLOBAL_LINE]) + end


def key_file(comment="untrusted comment: minisign public key 0706050403020100", kind=b"Ed",
             key_id=bytes(range(8))):
    return (comment + "\n" + base64.b64encode(kind + key_id + bytes(range(32, 64))).decode() + "\n").encode()


def verify_input(flags, mask, position, comment, message):
    return bytes([flags, mask, position >> 8, position & 0xFF]) + comment.encode() + b"\n" + message


def entries(*items):
    """Entries as the package targets read them: kind byte and name, then a link's target or a
    file's content, each ended by a NUL byte."""
    kinds = {"file": 0, "folder": 1, "link": 2, "hard": 3, "fifo": 4}
    out = b""
    for kind, name, data in items:
        out += bytes([kinds[kind]]) + name.encode() + b"\0" + data.encode() + b"\0"
    return out


PROGRAM = [("folder", "./", ""), ("folder", "./bin/", ""), ("file", "./bin/zorvik-fichiers", "#!/bin/sh\necho 1\n"),
           ("file", "./share/icons/hicolor/256x256/apps/quebec.zorvik.fichiers.png", "png")]


def tar(members, compress=False):
    """A tar archive made here, members (name, type, data-or-target, mode), for the raw form."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for name, kind, data, mode in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            info.mode = mode
            info.type = kind
            payload = None
            if kind == tarfile.REGTYPE:
                payload = data.encode()
                info.size = len(payload)
            elif kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = data
            elif kind == tarfile.CHRTYPE:
                info.devmajor, info.devminor = 1, 3
            archive.addfile(info, io.BytesIO(payload) if payload is not None else None)
    data = raw.getvalue()
    if compress:
        data = gzip.compress(data, mtime=0)
    return b"tar\n" + data


RAW_PROGRAM = [("bin", tarfile.DIRTYPE, "", 0o755), ("bin/zorvik-fichiers", tarfile.REGTYPE, "#!/bin/sh\n", 0o4755)]

SEEDS.update({
    "update_manifest": [
        '{"version":"0.2.0","notes":"Nouveautés","pub_date":"2025-01-01","platforms":{"windows-x86_64":'
        '{"url":"https://a/w.exe"},%s}}' % MANIFEST_PACKAGE,
        '{"version":"0.2.0","notes":null,"platforms":{}}',
        '{"version":"0.1.0-beta.6","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:8080/p.tar.gz","signature":"s"}}}',
        '{"version":"0.1.0-beta.5+build.2","platforms":{%s}}' % MANIFEST_PACKAGE,
        '{"version":"deux","platforms":{%s}}' % MANIFEST_PACKAGE,
        '{"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://moi:secret@a/p","signature":"s"}}}',
        '{"version":"0.2.0","platforms":[{"url":"https://a/p.tar.gz","signature":"s"}]}',
        '{"version":"0.2.0","platforms":{"linux-x86_64":["https://a/p.tar.gz","s"]}}',
        "",
        '["0.2.0", null, {}]',
        '{"notes":"x","platforms":{}}',
        '{"version":2,"platforms":{}}',
        '{"version":"0.2.0","version":"0.3.0","platforms":{}}',
        '{"version":"0.2.0"}',
        '{"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://a/p"}}}',
        '{"version":"0.2.0","platforms":{}} et la suite',
    ],
    "semver": [
        "0.1.0-alpha\n0.1.0-alpha.1\n0.1.0-alpha.beta",
        "0.1.0-beta\n0.1.0-beta.2\n0.1.0-beta.11",
        "0.1.0-rc.1\n0.1.0\n0.1.1",
        "0.2.0\n0.10.0\n1.0.0-0",
        "1.0.0\n18446744073709551615.0.0",
        "1.0.0-99999999999999999999\n1.0.0-100000000000000000000\n1.0.0-a",
        "0.1.0-beta.6+build.7\n0.1.0-beta.6+other",
        "0.1.0-beta.5+exp.sha.5114f85",
        "\n1\n1.0", "1.0.0.0\n01.0.0\n1.00.0", "1.0.0-\n1.0.0-beta..1\n1.0.0-01", "1.0.0+\n1.0.0+a..b\nv1.0.0",
        "1.0.0 \n1.0.0-bêta\n1.0.0-a/b", "../1.0.0\n18446744073709551616.0.0\n-1.0.0", "1.0.0-a_b",
        "1.0.0-a-b.c--\n1.0.0-A\n1.0.0-a",
    ],
    "minisign_signature": [
        signature(),
        signature(LEGACY_SIG_LINE, "timestamp:1\tfile:p.tar.gz\thashed"),
        signature(end="\r\n"),
        signature()[:-1],
        signature(comment="version:1\tversion:2"),
        signature(comment="version:\tversion:1\tfile:"),
        signature() + "\n\n",
        signature() + "encore\n",
        "",
        "\n".join(signature().split("\n")[:3]) + "\n",
        signature().replace("untrusted comment: ", "comment: "),
        signature().replace("trusted comment: ", "comment: ", 1).replace("untrusted comment: ", "untrusted comment: ", 1),
        signature(base64.b64encode(b"ED12345678").decode()),
        signature("***"),
        signature(base64.b64encode(b"XX" + b"a" * 72).decode()),
    ],
    "minisign_key": [
        b"dW50cnVzdGVkIGNvbW1lbnQ6IHBsYWNlaG9sZGVyIChubyBrZXkpIDAwMDAwMDAwMDAwMDAwMDAKUldRQUFBQUFBQUFBQUFBQUFB"
        b"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK",
        base64.b64encode(key_file()),
        key_file(),
        key_file("untrusted comment: minisign public key 0706050403020100".lower()),
        key_file("untrusted comment: minisign public key 0000000000000000"),
        key_file(kind=b"ED"),
        key_file("untrusted comment: 0706050403020100"),
        key_file("untrusted 0706050403020100"),
        key_file()[:-1],
        key_file() + b"\n",
        b"pas du base64 !",
    ],
    "minisign_verify": [
        verify_input(1, 0, 0, COMMENT, b"contenu du paquet"),
        verify_input(0, 0, 0, "c", b"x"),
        verify_input(3, 0x01, 3, COMMENT, b"contenu du paquet"),
        verify_input(2, 0x00, 200, COMMENT, b"contenu du paquet"),
        verify_input(5, 0x20, 150, COMMENT, b"contenu du paquet"),
        verify_input(5, 0x01, 60, COMMENT, b"contenu du paquet"),
        verify_input(4, 0x0d, 300, COMMENT, b""),
        verify_input(5, 0x00, 400, "version:1.0.0\tfile:p.tar.gz", b"paquet"),
        verify_input(7, 0, 0, "version:1.0.0\tfile:p.tar.gz", b"paquet"),
        verify_input(1, 0, 0, "version:1.0.0\tfile:p.tar.gz\r\r", b"\x00\xff"),
    ],
    "package_entry": [
        entries(*PROGRAM),
        entries(("file", "./lib/libexemple.so.1", "b"), ("link", "./lib/libexemple.so", "libexemple.so.1"),
                ("link", "./bin/zorvik", "../bin/./zorvik-fichiers"), ("link", "./share/ici", ".")),
        entries(("file", "/tmp/zorvik-evade", "x")),
        entries(("file", "../evade", "x")),
        entries(("file", "bin/../../evade", "x")),
        entries(("link", "bin/etc", "/etc")),
        entries(("link", "bin/haut", "../../evade")),
        entries(("link", "ici", "."), ("link", "dehors", "ici/..")),
        entries(("link", "partage", "share"), ("file", "partage/x", "x")),
        entries(("link", "bin/lien", "zorvik-fichiers"), ("file", "bin/lien", "x")),
        entries(("hard", "bin/dur", "/etc/passwd")),
        entries(("fifo", "bin/tube", "")),
        entries(("link", "a/b/c/l", "../../.."), ("link", "a/m", "b/c/l/x"), ("link", "n", "a/m")),
        entries(("link", "boucle", "boucle"), ("link", "x", "boucle/..")),
        entries(("folder", ".", ""), ("file", ".", ""), ("link", "", "")),
    ],
    "package_archive": [
        entries(*PROGRAM),
        entries(*PROGRAM, ("link", "./lib/libexemple.so", "libexemple.so.1"), ("link", "./share/ici", ".")),
        entries(("link", "ici", "."), ("link", "dehors", "ici/..")),
        entries(("link", "partage", "../dehors"), ("file", "partage/témoin", "y")),
        entries(("link", "bin/lien", "zorvik-fichiers"), ("file", "bin/lien", "x")),
        entries(("hard", "bin/dur", "/etc/passwd")),
        entries(("fifo", "bin/tube", "")),
        bytes([0x60]) + b"bin/suid\0x\0" + bytes([0x39]) + b"tmp\0\0",
        tar(RAW_PROGRAM),
        tar(RAW_PROGRAM, compress=True),
        tar([("../dehors/témoin", tarfile.REGTYPE, "écrasé", 0o644)]),
        tar([("/tmp/zorvik-evade", tarfile.REGTYPE, "x", 0o644)]),
        tar([("bin/haut", tarfile.SYMTYPE, "../../dehors", 0o777), ("bin/haut/témoin", tarfile.REGTYPE, "y", 0o644)]),
        tar([("bin/dur", tarfile.LNKTYPE, "../dehors/témoin", 0o644)]),
        tar([("bin/null", tarfile.CHRTYPE, "", 0o666)]),
        tar([("d", tarfile.DIRTYPE, "", 0o000), ("d/f", tarfile.REGTYPE, "x", 0o000)]),
        b"tar\nceci n\u2019est pas une archive".decode("unicode_escape").encode(),
    ],
})


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            if name.startswith("seed-"):
                os.remove(os.path.join(folder, name))
        for i, seed in enumerate(seeds):
            data = seed.encode() if isinstance(seed, str) else seed
            with open(os.path.join(folder, "seed-%02d" % i), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
