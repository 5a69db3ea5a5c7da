#!/usr/bin/env python3
"""Writes a program's manual page from what its --help and --version print.

    manpage.py <program> <section> <date> <out.gz>

The help's first line is the usage ("사용법: <name> <arguments>"); after a
blank line its first paragraph is the description, whose first sentence
names the program in the NAME section; lines that begin with two blanks
and "--" list the options (deeper-indented lines continue the one before);
the remaining paragraphs follow the options.
"""
import gzip
import re
import subprocess
import sys


def roff(text):
    text = text.replace('\\', '\\e').replace('-', '\\-')
    # A line that begins with a dot or an apostrophe would be a request.
    return '\\&' + text if text[:1] in ('.', "'") else text


def main():
    program, section, date, out = sys.argv[1:5]
    help_text = subprocess.run([program, '--help'], check=True, capture_output=True, text=True).stdout
    version = subprocess.run([program, '--version'], check=True, capture_output=True, text=True).stdout.strip()
    lines = help_text.rstrip('\n').split('\n')
    usage = re.sub(r'^[^:]*:\s*', '', lines[0])
    name, _, arguments = usage.partition(' ')

    paragraphs, options, current = [], [], []
    for line in lines[1:]:
        m = re.match(r'^  (--?\S+(?: \S+)?)\s{2,}(.*)$', line)
        if m:
            options.append([m.group(1), m.group(2)])
        elif options and re.match(r'^\s{4,}\S', line) and not current:
            options[-1][1] += ' ' + line.strip()
        elif line.strip():
            current.append(line.strip())
        elif current:
            paragraphs.append((len(options), current))
            current = []
    if current:
        paragraphs.append((len(options), current))

    description = [p for at, p in paragraphs if at == 0]
    rest = [p for at, p in paragraphs if at > 0]
    summary = ' '.join(description[0]) if description else name
    summary = re.sub(r'^[^:]*:\s*', '', summary).split('. ')[0].rstrip('.')

    def paragraph(p):
        # The help's own line breaks are kept.
        return ['.PP', '\n.br\n'.join(roff(line) for line in p)]

    page = [
        f'.TH {name.upper()} {section} "{date}" "{roff(version)}" "User Commands"',
        '.SH NAME',
        f'{roff(name)} \\- {roff(summary)}',
        '.SH SYNOPSIS',
        f'.B {roff(name)}',
        roff(arguments),
        '.SH DESCRIPTION',
    ]
    for p in description:
        page += paragraph(p)
    if options:
        page.append('.SH OPTIONS')
        for flag, text in options:
            page += ['.TP', f'.B {roff(flag)}', roff(text)]
    for p in rest:
        page += paragraph(p)
    data = ('\n'.join(page) + '\n').encode('utf-8')
    with open(out, 'wb') as raw:
        with gzip.GzipFile(filename='', mode='wb', fileobj=raw, compresslevel=9, mtime=0) as z:
            z.write(data)


if __name__ == '__main__':
    main()
