#!/usr/bin/env python3
"""Writes the WiX source of the Windows installer for the files of a staged folder.

usage: make-wxs.py STAGE_DIR VERSION > servidor-vendas.wxs

Every file of STAGE_DIR becomes one component under C:\\VENTORAX10\\servidor-vendas
(the top folder lands on the system drive). The program's component also installs
the Windows service servidor-vendas (started by hand once fbclient.dll and the
settings are in place; removed and stopped on uninstall).
"""
import os
import sys
import uuid
from xml.sax.saxutils import quoteattr

stage, version = sys.argv[1], sys.argv[2]
# Fixed namespace: the same file keeps the same component GUID from build to build.
NS = uuid.UUID("6f1c7a53-2b0e-4d7e-9a57-0d7a7b8f3c21")
counter = 0


def ident(prefix):
    global counter
    counter += 1
    return "%s%d" % (prefix, counter)


def component(rel, path, indent):
    cid = ident("C")
    guid = str(uuid.uuid5(NS, rel.replace(os.sep, "/"))).upper()
    out = ['%s<Component Id="%s" Guid="%s" Win64="yes">' % (indent, cid, guid),
           '%s  <File Id="%s" Source=%s KeyPath="yes"/>' % (indent, ident("F"), quoteattr(path))]
    if rel == "servidor-vendas.exe":
        out += [
            '%s  <ServiceInstall Id="Service" Name="servidor-vendas" DisplayName="servidor-vendas"'
            ' Description="HTTP server of the field-sales system" Type="ownProcess" Start="auto"'
            ' ErrorControl="normal" Arguments="--service"/>' % indent,
            '%s  <ServiceControl Id="ServiceControl" Name="servidor-vendas" Stop="both" Remove="uninstall"'
            ' Wait="yes"/>' % indent,
        ]
    out.append("%s</Component>" % indent)
    return out, cid


def walk(folder, rel, indent, lines, components):
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        sub = os.path.join(rel, name) if rel else name
        if os.path.isdir(path):
            lines.append('%s<Directory Id="%s" Name=%s>' % (indent, ident("D"), quoteattr(name)))
            walk(path, sub, indent + "  ", lines, components)
            lines.append("%s</Directory>" % indent)
        else:
            out, cid = component(sub, sub.replace(os.sep, "/"), indent)
            lines.extend(out)
            components.append(cid)


lines, components = [], []
walk(stage, "", "          ", lines, components)
print('''<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="servidor-vendas" Language="1033" Version="%s" Manufacturer="servidor-vendas"
           UpgradeCode="0B6F0C1E-5D3A-4C8F-8E7B-3A1D2C4B5E6F">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine" Platform="x64"
             Description="HTTP server of the field-sales system"/>
    <MajorUpgrade DowngradeErrorMessage="A newer servidor-vendas is already installed."/>
    <Media Id="1" Cabinet="files.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="VENTORAX10" Name="VENTORAX10">
        <Directory Id="INSTALLDIR" Name="servidor-vendas">
%s
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Server" Level="1">
%s
    </Feature>
  </Product>
</Wix>''' % (version, "\n".join(lines), "\n".join('      <ComponentRef Id="%s"/>' % c for c in components)))
