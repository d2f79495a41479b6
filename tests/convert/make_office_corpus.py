#!/usr/bin/env python3
"""Writes the office documents the converter tests use, each small and made here from nothing.

Usage: make_office_corpus.py OUT_DIR [--link-port PORT] [--macro-mark PATH]

Writes the documents into OUT_DIR and OUT_DIR/corpus.json: one entry per document with its file
name, the pages it converts to ("pages", by construction), a text its PDF holds ("text") and
what the converter answers for it ("outcome": "ok", "unreadable" or "tooManyPages").
--link-port: the loopback port the linked-image documents point at (http://127.0.0.1:PORT/x.png).
--macro-mark: the file the macro document's open-event macro would write.
"""
import argparse
import json
import os
import struct
import sys
import zipfile
import zlib

W_NS = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
        'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
        'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
        'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"')
REL_NS = 'http://schemas.openxmlformats.org/package/2006/relationships'
REL_DOC = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'


def png_bytes(width=4, height=4, rgb=(200, 30, 30)):
    """Returns a small solid PNG picture."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))
    row = b'\x00' + bytes(rgb) * width
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(row * height)) + chunk(b'IEND', b''))


def write_zip(path, parts, first=None):
    """Writes a zip of `parts` (name -> str or bytes); `first` is stored uncompressed first."""
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        if first:
            z.writestr(zipfile.ZipInfo(first[0]), first[1], compress_type=zipfile.ZIP_STORED)
        for name, data in parts.items():
            z.writestr(name, data)


def rels(items):
    """Returns a relationships part: items of (id, type, target[, external])."""
    out = [XML_HEAD, f'<Relationships xmlns="{REL_NS}">']
    for item in items:
        mode = ' TargetMode="External"' if len(item) > 3 and item[3] else ''
        out.append(f'<Relationship Id="{item[0]}" Type="{REL_DOC}/{item[1]}" Target="{item[2]}"{mode}/>')
    out.append('</Relationships>')
    return ''.join(out)


def content_types(overrides, defaults=()):
    out = [XML_HEAD, '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">',
           '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>',
           '<Default Extension="xml" ContentType="application/xml"/>']
    for ext, kind in defaults:
        out.append(f'<Default Extension="{ext}" ContentType="{kind}"/>')
    for part, kind in overrides:
        out.append(f'<Override PartName="{part}" ContentType="{kind}"/>')
    out.append('</Types>')
    return ''.join(out)


def para(text):
    return f'<w:p><w:r><w:t xml:space="preserve">{text}</w:t></w:r></w:p>'


PAGE_BREAK = '<w:p><w:r><w:br w:type="page"/></w:r></w:p>'
WML = 'application/vnd.openxmlformats-officedocument.wordprocessingml'


def write_docx(path, body, extra_parts=None, extra_rels=(), extra_types=(), defaults=(), sect=''):
    """Writes a Word document of `body` (WordprocessingML paragraphs) on A4 pages."""
    document = (XML_HEAD + f'<w:document {W_NS}><w:body>{body}<w:sectPr>{sect}'
                '<w:pgSz w:w="11906" w:h="16838"/>'
                '<w:pgMar w:top="1417" w:right="1701" w:bottom="1417" w:left="1701" w:header="708" '
                'w:footer="708" w:gutter="0"/></w:sectPr></w:body></w:document>')
    parts = {
        '[Content_Types].xml': content_types(
            [('/word/document.xml', WML + '.document.main+xml')] + list(extra_types), defaults),
        '_rels/.rels': rels([('rId1', 'officeDocument', 'word/document.xml')]),
        'word/document.xml': document,
        'word/_rels/document.xml.rels': rels(list(extra_rels)),
    }
    parts.update(extra_parts or {})
    write_zip(path, parts)


def picture_run(rel_attr):
    """Returns a paragraph holding one inline picture 3 cm wide; rel_attr is r:embed or r:link."""
    size = 'cx="1080000" cy="1080000"'
    return ('<w:p><w:r><w:drawing><wp:inline><wp:extent ' + size + '/><wp:docPr id="1" name="Figura 1"/>'
            '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">'
            '<pic:pic><pic:nvPicPr><pic:cNvPr id="1" name="x.png"/><pic:cNvPicPr/></pic:nvPicPr>'
            f'<pic:blipFill><a:blip {rel_attr}/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>'
            '<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext ' + size + '/></a:xfrm>'
            '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic>'
            '</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>')


def make_docx_pages(out):
    header = XML_HEAD + f'<w:hdr {W_NS}>{para("Cabecalho da loja")}</w:hdr>'
    footer = XML_HEAD + f'<w:ftr {W_NS}>{para("Rodape da loja")}</w:ftr>'
    body = para('Curriculo pagina um') + PAGE_BREAK + para('Pagina dois') + PAGE_BREAK + para('Pagina tres')
    write_docx(os.path.join(out, 'curriculo.docx'), body,
               extra_parts={'word/header1.xml': header, 'word/footer1.xml': footer},
               extra_rels=[('rIdH', 'header', 'header1.xml'), ('rIdF', 'footer', 'footer1.xml')],
               extra_types=[('/word/header1.xml', WML + '.header+xml'),
                            ('/word/footer1.xml', WML + '.footer+xml')],
               sect='<w:headerReference w:type="default" r:id="rIdH"/>'
                    '<w:footerReference w:type="default" r:id="rIdF"/>')
    return [entry('curriculo.docx', 3, 'Pagina tres'), entry('curriculo.docx', 3, 'Cabecalho da loja'),
            entry('curriculo.docx', 3, 'Rodape da loja')]


def make_docx_table(out):
    cells = ''.join(f'<w:tc><w:tcPr><w:tcW w:w="3000" w:type="dxa"/></w:tcPr>{para(f"Celula {r}{c}")}</w:tc>'
                    for r in 'AB' for c in '12')
    rows = (f'<w:tr>{cells[:len(cells) // 2]}</w:tr><w:tr>{cells[len(cells) // 2:]}</w:tr>')
    table = ('<w:tbl><w:tblPr><w:tblW w:w="6000" w:type="dxa"/><w:tblBorders>'
             '<w:top w:val="single" w:sz="4"/><w:bottom w:val="single" w:sz="4"/>'
             '<w:insideH w:val="single" w:sz="4"/><w:insideV w:val="single" w:sz="4"/></w:tblBorders>'
             '</w:tblPr><w:tblGrid><w:gridCol w:w="3000"/><w:gridCol w:w="3000"/></w:tblGrid>'
             f'{rows}</w:tbl>')
    write_docx(os.path.join(out, 'tabela.docx'), para('Tabela de precos') + table + para(''))
    return [entry('tabela.docx', 1, 'Celula B2')]


def make_docx_image(out):
    write_docx(os.path.join(out, 'imagem.docx'), para('Foto do documento') + picture_run('r:embed="rIdImg"'),
               extra_parts={'word/media/image1.png': png_bytes()},
               extra_rels=[('rIdImg', 'image', 'media/image1.png')],
               defaults=[('png', 'image/png')])
    return [entry('imagem.docx', 1, 'Foto do documento')]


def make_docx_linked(out, port):
    url = f'http://127.0.0.1:{port}/x.png'
    write_docx(os.path.join(out, 'vinculo.docx'), para('Imagem vinculada') + picture_run('r:link="rIdImg"'),
               extra_rels=[('rIdImg', 'image', url, True)])
    return [entry('vinculo.docx', 1, 'Imagem vinculada')]


def make_docx_long(out, pages):
    body = PAGE_BREAK.join(para(f'Folha {n}') for n in range(1, pages + 1))
    write_docx(os.path.join(out, 'apostila.docx'), body)
    return [entry('apostila.docx', pages, '', 'tooManyPages')]


ODF_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
          'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
          'xmlns:xlink="http://www.w3.org/1999/xlink" '
          'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
          'xmlns:script="urn:oasis:names:tc:opendocument:xmlns:script:1.0" '
          'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" '
          'xmlns:ooo="http://openoffice.org/2004/office" '
          'xmlns:dom="http://www.w3.org/2001/xml-events"')
ODT_TYPE = 'application/vnd.oasis.opendocument.text'


def write_odt(path, body, scripts='', extra_parts=None, manifest_extra=''):
    """Writes an OpenDocument text of `body`; the style "Quebra" starts a new page."""
    content = (XML_HEAD + f'<office:document-content {ODF_NS} office:version="1.2">{scripts}'
               '<office:automatic-styles><style:style style:name="Quebra" style:family="paragraph">'
               '<style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>'
               f'<office:body><office:text>{body}</office:text></office:body></office:document-content>')
    manifest = (XML_HEAD + '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" '
                'manifest:version="1.2"><manifest:file-entry manifest:full-path="/" '
                f'manifest:media-type="{ODT_TYPE}"/><manifest:file-entry manifest:full-path="content.xml" '
                f'manifest:media-type="text/xml"/>{manifest_extra}</manifest:manifest>')
    parts = {'META-INF/manifest.xml': manifest, 'content.xml': content}
    parts.update(extra_parts or {})
    write_zip(path, parts, first=('mimetype', ODT_TYPE))


def make_odt_pages(out):
    body = ('<text:p>Trabalho escolar</text:p><text:p text:style-name="Quebra">Segunda pagina</text:p>'
            '<text:p text:style-name="Quebra">Terceira pagina</text:p>'
            '<text:p text:style-name="Quebra">Quarta pagina</text:p>')
    write_odt(os.path.join(out, 'trabalho.odt'), body)
    return [entry('trabalho.odt', 4, 'Quarta pagina')]


def make_odt_linked(out, port):
    url = f'http://127.0.0.1:{port}/x.png'
    body = ('<text:p>Figura externa<draw:frame draw:name="f1" text:anchor-type="as-char" svg:width="3cm" '
            f'svg:height="3cm"><draw:image xlink:href="{url}" xlink:type="simple" xlink:show="embed" '
            'xlink:actuate="onLoad"/></draw:frame></text:p>')
    write_odt(os.path.join(out, 'vinculo.odt'), body)
    return [entry('vinculo.odt', 1, 'Figura externa')]


def make_odt_macro(out, mark):
    mark_xml = mark.replace('&', '&amp;').replace('"', '&quot;')
    module = (XML_HEAD + '<!DOCTYPE script:module PUBLIC "-//OpenOffice.org//DTD OfficeDocument 1.0//EN" '
              '"module.dtd">\n<script:module xmlns:script="http://openoffice.org/2000/script" '
              'script:name="Module1" script:language="StarBasic">Sub Main\n'
              f'  Open &quot;{mark_xml}&quot; For Output As #1\n  Print #1, &quot;macro&quot;\n'
              '  Close #1\nEnd Sub\n</script:module>')
    library = (XML_HEAD + '<!DOCTYPE library:library PUBLIC "-//OpenOffice.org//DTD OfficeDocument 1.0//EN" '
               '"library.dtd">\n<library:library xmlns:library="http://openoffice.org/2000/library" '
               'library:name="Standard" library:readonly="false" library:passwordprotected="false">'
               '<library:element library:name="Module1"/></library:library>')
    libraries = (XML_HEAD + '<!DOCTYPE library:libraries PUBLIC "-//OpenOffice.org//DTD OfficeDocument 1.0//EN" '
                 '"libraries.dtd">\n<library:libraries xmlns:library="http://openoffice.org/2000/library" '
                 'xmlns:xlink="http://www.w3.org/1999/xlink"><library:library library:name="Standard" '
                 'library:link="false"/></library:libraries>')
    scripts = ('<office:scripts><office:event-listeners><script:event-listener script:language="ooo:script" '
               'script:event-name="dom:load" xlink:type="simple" xlink:href="vnd.sun.star.script:'
               'Standard.Module1.Main?language=Basic&amp;location=document"/></office:event-listeners>'
               '</office:scripts>')
    manifest_extra = ''.join(
        f'<manifest:file-entry manifest:full-path="{p}" manifest:media-type="text/xml"/>'
        for p in ('Basic/script-lc.xml', 'Basic/Standard/script-lb.xml', 'Basic/Standard/Module1.xml'))
    write_odt(os.path.join(out, 'macro.odt'), '<text:p>Documento com macro</text:p>', scripts,
              {'Basic/script-lc.xml': libraries, 'Basic/Standard/script-lb.xml': library,
               'Basic/Standard/Module1.xml': module}, manifest_extra)
    return [entry('macro.odt', 1, 'Documento com macro')]


SML = 'application/vnd.openxmlformats-officedocument.spreadsheetml'


def sheet_xml(rows):
    cells = ''.join(f'<row r="{n}"><c r="A{n}" t="inlineStr"><is><t>{text}</t></is></c></row>'
                    for n, text in rows)
    return (XML_HEAD + '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
            f'<sheetData>{cells}</sheetData></worksheet>')


def make_xlsx(out):
    # The first sheet runs over several pages, but its print area is its first three rows.
    first = [(1, 'Planilha de vendas')] + [(n, f'Linha {n}') for n in range(2, 200)] + [(200, 'Fora da area')]
    workbook = (XML_HEAD + '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                f'xmlns:r="{REL_DOC}"><sheets><sheet name="Vendas" sheetId="1" r:id="rId1"/>'
                '<sheet name="Resumo" sheetId="2" r:id="rId2"/></sheets><definedNames>'
                '<definedName name="_xlnm.Print_Area" localSheetId="0">Vendas!$A$1:$B$3</definedName>'
                '</definedNames></workbook>')
    parts = {
        '[Content_Types].xml': content_types([
            ('/xl/workbook.xml', SML + '.sheet.main+xml'),
            ('/xl/worksheets/sheet1.xml', SML + '.worksheet+xml'),
            ('/xl/worksheets/sheet2.xml', SML + '.worksheet+xml')]),
        '_rels/.rels': rels([('rId1', 'officeDocument', 'xl/workbook.xml')]),
        'xl/workbook.xml': workbook,
        'xl/_rels/workbook.xml.rels': rels([('rId1', 'worksheet', 'worksheets/sheet1.xml'),
                                            ('rId2', 'worksheet', 'worksheets/sheet2.xml')]),
        'xl/worksheets/sheet1.xml': sheet_xml(first),
        'xl/worksheets/sheet2.xml': sheet_xml([(1, 'Resumo do mes')]),
    }
    write_zip(os.path.join(out, 'vendas.xlsx'), parts)
    return [entry('vendas.xlsx', 2, 'Planilha de vendas'), entry('vendas.xlsx', 2, 'Resumo do mes')]


PML = 'application/vnd.openxmlformats-officedocument.presentationml'
P_NS = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
        f'xmlns:r="{REL_DOC}" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')
EMPTY_TREE = ('<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>')


def theme_xml():
    colors = ''.join(f'<a:{n}><a:srgbClr val="{v}"/></a:{n}>' for n, v in (
        ('dk1', '000000'), ('lt1', 'FFFFFF'), ('dk2', '1F497D'), ('lt2', 'EEECE1'), ('accent1', '4F81BD'),
        ('accent2', 'C0504D'), ('accent3', '9BBB59'), ('accent4', '8064A2'), ('accent5', '4BACC6'),
        ('accent6', 'F79646'), ('hlink', '0000FF'), ('folHlink', '800080')))
    fill = '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>'
    line = f'<a:ln w="9525">{fill}</a:ln>'
    return (XML_HEAD + '<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="T">'
            f'<a:themeElements><a:clrScheme name="T">{colors}</a:clrScheme><a:fontScheme name="T">'
            '<a:majorFont><a:latin typeface="Carlito"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>'
            '<a:minorFont><a:latin typeface="Carlito"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont>'
            f'</a:fontScheme><a:fmtScheme name="T"><a:fillStyleLst>{fill * 3}</a:fillStyleLst>'
            f'<a:lnStyleLst>{line * 3}</a:lnStyleLst><a:effectStyleLst>'
            + '<a:effectStyle><a:effectLst/></a:effectStyle>' * 3 +
            f'</a:effectStyleLst><a:bgFillStyleLst>{fill * 3}</a:bgFillStyleLst></a:fmtScheme>'
            '</a:themeElements></a:theme>')


def make_pptx(out, count=5):
    slide_ids = ''.join(f'<p:sldId id="{256 + n}" r:id="rIdS{n}"/>' for n in range(1, count + 1))
    presentation = (XML_HEAD + f'<p:presentation {P_NS}><p:sldMasterIdLst><p:sldMasterId id="2147483648" '
                    f'r:id="rIdM"/></p:sldMasterIdLst><p:sldIdLst>{slide_ids}</p:sldIdLst>'
                    '<p:sldSz cx="9144000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>')
    master = (XML_HEAD + f'<p:sldMaster {P_NS}><p:cSld><p:spTree>{EMPTY_TREE}</p:spTree></p:cSld>'
              '<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" '
              'accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" '
              'folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rIdL"/>'
              '</p:sldLayoutIdLst></p:sldMaster>')
    layout = (XML_HEAD + f'<p:sldLayout {P_NS} type="blank"><p:cSld name="Blank"><p:spTree>{EMPTY_TREE}'
              '</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>')

    def slide(n):
        box = ('<p:sp><p:nvSpPr><p:cNvPr id="2" name="Texto"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>'
               '<p:spPr><a:xfrm><a:off x="914400" y="914400"/><a:ext cx="6000000" cy="1000000"/></a:xfrm>'
               '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/>'
               f'<a:p><a:r><a:rPr lang="pt-BR" sz="3200"/><a:t>Slide numero {n}</a:t></a:r></a:p>'
               '</p:txBody></p:sp>')
        return (XML_HEAD + f'<p:sld {P_NS}><p:cSld><p:spTree>{EMPTY_TREE}{box}</p:spTree></p:cSld>'
                '<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>')

    overrides = [('/ppt/presentation.xml', PML + '.presentation.main+xml'),
                 ('/ppt/slideMasters/slideMaster1.xml', PML + '.slideMaster+xml'),
                 ('/ppt/slideLayouts/slideLayout1.xml', PML + '.slideLayout+xml'),
                 ('/ppt/theme/theme1.xml', 'application/vnd.openxmlformats-officedocument.theme+xml')]
    parts = {
        '_rels/.rels': rels([('rId1', 'officeDocument', 'ppt/presentation.xml')]),
        'ppt/presentation.xml': presentation,
        'ppt/_rels/presentation.xml.rels': rels(
            [('rIdM', 'slideMaster', 'slideMasters/slideMaster1.xml'), ('rIdT', 'theme', 'theme/theme1.xml')]
            + [(f'rIdS{n}', 'slide', f'slides/slide{n}.xml') for n in range(1, count + 1)]),
        'ppt/slideMasters/slideMaster1.xml': master,
        'ppt/slideMasters/_rels/slideMaster1.xml.rels': rels(
            [('rIdL', 'slideLayout', '../slideLayouts/slideLayout1.xml'), ('rIdT', 'theme', '../theme/theme1.xml')]),
        'ppt/slideLayouts/slideLayout1.xml': layout,
        'ppt/slideLayouts/_rels/slideLayout1.xml.rels': rels(
            [('rIdM', 'slideMaster', '../slideMasters/slideMaster1.xml')]),
        'ppt/theme/theme1.xml': theme_xml(),
    }
    for n in range(1, count + 1):
        parts[f'ppt/slides/slide{n}.xml'] = slide(n)
        parts[f'ppt/slides/_rels/slide{n}.xml.rels'] = rels(
            [('rIdL', 'slideLayout', '../slideLayouts/slideLayout1.xml')])
        overrides.append((f'/ppt/slides/slide{n}.xml', PML + '.slide+xml'))
    parts['[Content_Types].xml'] = content_types(overrides)
    write_zip(os.path.join(out, 'aula.pptx'), parts)
    return [entry('aula.pptx', count, f'Slide numero {count}')]


def make_texts(out):
    text = 'Recibo do café\nação de graças\n'
    with open(os.path.join(out, 'latin1.txt'), 'wb') as f:
        f.write(text.encode('cp1252'))
    with open(os.path.join(out, 'utf8.txt'), 'wb') as f:
        f.write(text.encode('utf-8'))
    with open(os.path.join(out, 'clientes.csv'), 'wb') as f:
        f.write('nome,cidade\nJoão,São Paulo\nInês,Maceió\n'.encode('utf-8'))
    with open(os.path.join(out, 'clientes1252.csv'), 'wb') as f:
        f.write('nome;cidade\nJoão;São Paulo\nInês;Maceió\n'.encode('cp1252'))
    return [entry('latin1.txt', 1, 'ação de graças'), entry('latin1.txt', 1, 'café'),
            entry('utf8.txt', 1, 'ação de graças'), entry('utf8.txt', 1, 'café'),
            entry('clientes.csv', 1, 'São Paulo'), entry('clientes1252.csv', 1, 'Maceió')]


def make_damaged(out):
    # A Word document cut short: its zip directory is missing, as after a failed download.
    whole = os.path.join(out, 'curriculo.docx')
    with open(whole, 'rb') as f:
        data = f.read()
    with open(os.path.join(out, 'cortado.docx'), 'wb') as f:
        f.write(data[:len(data) // 3])
    with open(os.path.join(out, 'lixo.xlsx'), 'wb') as f:
        f.write(bytes(range(256)) * 8)
    return [entry('cortado.docx', 0, '', 'unreadable'), entry('lixo.xlsx', 0, '', 'unreadable')]


def make_password_protected(out):
    # An OpenDocument text whose content is encrypted (the manifest says how, with a password
    # that nobody gives): the office asks for the password, and no one answers it.
    manifest = (XML_HEAD + '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" '
                'manifest:version="1.2"><manifest:file-entry manifest:full-path="/" '
                f'manifest:media-type="{ODT_TYPE}"/><manifest:file-entry manifest:full-path="content.xml" '
                'manifest:media-type="text/xml" manifest:size="900"><manifest:encryption-data '
                'manifest:checksum-type="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0#sha256-1k" '
                'manifest:checksum="c2VuaGEgZXJyYWRhIHNlbmhhIGVycmFkYSBzZW5oYSE=">'
                '<manifest:algorithm manifest:algorithm-name="http://www.w3.org/2001/04/xmlenc#aes256-cbc" '
                'manifest:initialisation-vector="MDEyMzQ1Njc4OWFiY2RlZg=="/>'
                '<manifest:start-key-generation manifest:start-key-generation-name='
                '"http://www.w3.org/2000/09/xmldsig#sha256" manifest:key-size="32"/>'
                '<manifest:key-derivation manifest:key-derivation-name="PBKDF2" manifest:key-size="32" '
                'manifest:iteration-count="100000" manifest:salt="c2FsdHNhbHRzYWx0c2FsdA=="/>'
                '</manifest:encryption-data></manifest:file-entry></manifest:manifest>')
    sealed = bytes((n * 73 + 41) % 256 for n in range(912))
    with zipfile.ZipFile(os.path.join(out, 'senha.odt'), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo('mimetype'), ODT_TYPE, compress_type=zipfile.ZIP_STORED)
        z.writestr('META-INF/manifest.xml', manifest)
        z.writestr(zipfile.ZipInfo('content.xml'), sealed, compress_type=zipfile.ZIP_STORED)
    return [entry('senha.odt', 0, '', 'unreadable')]


def entry(name, pages, text, outcome='ok'):
    return {'file': name, 'pages': pages, 'text': text, 'outcome': outcome}


def main():
    parser = argparse.ArgumentParser(description='Writes the office documents of the converter tests.')
    parser.add_argument('out')
    parser.add_argument('--link-port', type=int, default=9)
    parser.add_argument('--macro-mark', default='/tmp/tamsel-macro-ran')
    parser.add_argument('--long-pages', type=int, default=600)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    entries = []
    entries += make_docx_pages(args.out)
    entries += make_docx_table(args.out)
    entries += make_docx_image(args.out)
    entries += make_docx_linked(args.out, args.link_port)
    entries += make_docx_long(args.out, args.long_pages)
    entries += make_odt_pages(args.out)
    entries += make_odt_linked(args.out, args.link_port)
    entries += make_odt_macro(args.out, os.path.abspath(args.macro_mark))
    entries += make_xlsx(args.out)
    entries += make_pptx(args.out)
    entries += make_texts(args.out)
    entries += make_damaged(args.out)
    entries += make_password_protected(args.out)
    with open(os.path.join(args.out, 'corpus.json'), 'w', encoding='utf-8') as f:
        json.dump(entries, f, ensure_ascii=False, indent=1)
    return 0


if __name__ == '__main__':
    sys.exit(main())
