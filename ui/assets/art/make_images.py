#!/usr/bin/env python3
"""Draws the pages' PNG and ICO files from their SVG sources with headless
Chromium. Run by hand after changing a mark or a card; its output is kept in
ui/assets/files/ (the build embeds those files, it does not run this)."""
import os, struct, subprocess, sys, tempfile

here = os.path.dirname(os.path.abspath(__file__))
files = os.path.join(here, '..', 'files')
site = os.path.join(files, 'site')
console = os.path.join(files, 'console')
fonts = os.path.join(site, 'fonts')

def read(path):
    with open(path) as f:
        return f.read()

def render(svg_text, width, height, out, background='transparent'):
    page = f'''<!doctype html><html><head><meta charset=utf-8><style>
@font-face{{font-family:"Atkinson Next";src:url("file://{fonts}/atkinson-next.woff2") format("woff2");font-weight:200 800}}
@font-face{{font-family:"Atkinson Mono";src:url("file://{fonts}/atkinson-mono.woff2") format("woff2");font-weight:200 800}}
html,body{{margin:0;padding:0;background:{background};overflow:hidden}}
svg{{display:block;width:{width}px;height:{height}px}}
</style></head><body>{svg_text}</body></html>'''
    with tempfile.TemporaryDirectory() as tmp:
        html = os.path.join(tmp, 'art.html')
        with open(html, 'w') as f:
            f.write(page)
        args = ['chromium', '--headless', '--disable-gpu', '--no-first-run', '--hide-scrollbars',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                f'--user-data-dir={tmp}/profile', '--allow-file-access-from-files',
                '--default-background-color=00000000', f'--window-size={width},{height}',
                '--virtual-time-budget=2000', f'--screenshot={out}', 'file://' + html]
        if os.geteuid() == 0:
            args.insert(1, '--no-sandbox')
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def ico(pngs, out):
    """An ICO file holding PNG images (each 256 or smaller)."""
    datas = [open(p, 'rb').read() for p, _ in pngs]
    head = struct.pack('<HHH', 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries = b''
    for (path, size), data in zip(pngs, datas):
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, 'wb') as f:
        f.write(head + entries + b''.join(datas))

def card(title, lines):
    base = read(os.path.join(site, 'og', 'default.svg'))
    cut = base.index('<text x="96" y="350"')
    body = f'<text x="96" y="350" fill="#16150F" font-family="\'Atkinson Next\',system-ui,sans-serif" font-size="56" font-weight="700">{title}</text>'
    y = 430
    for line in lines:
        body += f'<text x="96" y="{y}" fill="#4B473C" font-family="\'Atkinson Next\',system-ui,sans-serif" font-size="34">{line}</text>'
        y += 50
    return base[:cut] + body + '</svg>'

def main():
    mark = read(os.path.join(site, 'brand', 'mark.svg'))
    console_mark = read(os.path.join(here, 'console-mark.svg'))
    with tempfile.TemporaryDirectory() as tmp:
        render(mark, 512, 512, os.path.join(site, 'brand', 'mark-512.png'))
        render(mark, 192, 192, os.path.join(site, 'icons', 'icon-192.png'))
        render(mark, 180, 180, os.path.join(site, 'icons', 'apple-touch-icon.png'))
        render(mark, 32, 32, os.path.join(site, 'icons', 'favicon-32.png'))
        for size in (16, 32, 48):
            render(mark, size, size, os.path.join(tmp, f'site-{size}.png'))
        ico([(os.path.join(tmp, f'site-{s}.png'), s) for s in (16, 32, 48)], os.path.join(site, 'icons', 'favicon.ico'))
        render(read(os.path.join(site, 'brand', 'wordmark.svg')), 960, 175, os.path.join(site, 'brand', 'wordmark-light.png'))
        render(read(os.path.join(site, 'brand', 'wordmark-dark.svg')), 960, 175, os.path.join(site, 'brand', 'wordmark-dark.png'))
        render(read(os.path.join(site, 'og', 'default.svg')), 1200, 630, os.path.join(site, 'og', 'default.png'))
        render(card('The merge queue that tests your batch.', ['Pushes checked at once; green changes ride the train,', 'a red batch is split until the culprit shows.']),
               1200, 630, os.path.join(site, 'og', 'home.png'))
        render(card('How it works', ['From a push to a landing: checks, batches on the tip,', 'bisection of a red batch, landings in order.']),
               1200, 630, os.path.join(site, 'og', 'how-it-works.png'))
        for name, size in (('favicon-16x16.png', 16), ('favicon-32x32.png', 32), ('apple-touch-icon.png', 180),
                           ('android-chrome-192x192.png', 192), ('android-chrome-512x512.png', 512)):
            render(console_mark, size, size, os.path.join(console, name))
        for size in (16, 32, 48):
            render(console_mark, size, size, os.path.join(tmp, f'console-{size}.png'))
        ico([(os.path.join(tmp, f'console-{s}.png'), s) for s in (16, 32, 48)], os.path.join(console, 'favicon.ico'))

if __name__ == '__main__':
    main()
