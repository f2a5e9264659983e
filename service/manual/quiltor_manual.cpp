// Writes the service program's manual "3gdovrelfu2_manual.pdf" from the text below; run by hand
// when the text changes (quiltor_manual <output.pdf> [preview folder]), with the result committed
// beside this file. The preview folder gets each page as a picture, to look at without a viewer.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <cstdio>

namespace {

// Renders one HTML text, kept here as a raw string, into an A4 PDF through Qt's rich-text classes
// and, when a second argument names a folder, paints the same text again as one PNG per page. The
// two outputs share only this string: each has a QTextDocument of its own, since the PDF is
// paginated by its writer and the pictures by a page size set in pixels. The raw string ends at
// the first closing parenthesis followed directly by a plain double quote, so the text writes its
// quotation marks as HTML entities.
const char kManual[] = R"(
<h1>Zelq 3G Update &mdash; the service program Quiltor</h1>
<p>Quiltor updates the software and the customisation of one phone at a time over the phone's
diagnostic COM port. Up to four copies may run side by side, each on a port of its own; from the
second copy on, each shows its number at the end of its title. A fifth copy says
&ldquo;To many instances&rdquo; and ends.</p>

<h2>An update</h2>
<ol>
<li>Put the update files into a work folder: a &ldquo;*.ucc&rdquo; package, or the image files and
the customisation files (a plain ini &ldquo;*.Qsnv&rdquo; with its script archive
&ldquo;*.Qzcs&rdquo;, or a &ldquo;*.vt&rdquo; file). Start Quiltor from that folder.</li>
<li>Connect the phone. Quiltor looks for it every four seconds. The status says
&ldquo;Connecting...&rdquo; until the phone answers, then &ldquo;Ready to update&rdquo;, and
<b>Update</b> can be pressed.</li>
<li>Press <b>Update</b>. While &ldquo;Updating...&rdquo; blinks, the list shows the phone's
hardware model (and its picture), its software and customisation versions, its IMEI, the new
versions and every step; the bar shows the progress.</li>
<li>&ldquo;Done, you can disconnect phone&rdquo; ends a good update. <b>Close</b> ends the program.
While an update runs, <b>Close</b>, the close box and Escape do nothing: the phone is never left
half written.</li>
</ol>

<h2>The COM port</h2>
<p>Left empty, the COM field lets the engine search every connected phone; the port it finds is then
shown in the field and kept for the next searches. A number from 1 to 99 can also be typed, or chosen
from the list, which offers the diagnostic port of each phone the system sees. After a choice Quiltor
looks for the phone on that port at once. Two copies set to the same port refuse to update with
&ldquo;More than 1 instances use the same comm port&rdquo; and look again after ten seconds.</p>

<h2>The switches</h2>
<p>Quiltor takes one switch, written exactly as below and alone on its command line; anything else
starts the normal station.</p>
<table border="1" cellpadding="4" cellspacing="0">
<tr><td><b>-AUTODOWNLOAD</b></td><td>Looks for a phone every second and updates every phone that is
connected after having been away: a phone left connected after its update is not updated again;
unplug it and plug in the next one.</td></tr>
<tr><td><b>-AUTODESTRUCTION</b></td><td>Updates the first phone it finds (and again after a failed
update), then deletes the update files the engine reported inside the work folder, the IMEI backups
&ldquo;&lt;IMEI&gt;.brt&rdquo; and &ldquo;&lt;IMEI&gt;.qcn&rdquo;, its logs and the program file
itself, and closes. Nothing else outside the work folder is deleted.</td></tr>
</table>

<h2>The colours of the status</h2>
<table border="1" cellpadding="4" cellspacing="0">
<tr><td><font color="#800080"><b>purple</b></font></td><td>&ldquo;Connecting...&rdquo;: looking for
the phone, or starting an update</td></tr>
<tr><td><font color="#008000"><b>green</b></font></td><td>&ldquo;Ready to update&rdquo;; &ldquo;Done,
you can disconnect phone&rdquo;</td></tr>
<tr><td><font color="#008000"><b>green</b></font> / <font color="#78DC1E"><b>light green</b></font>,
blinking</td><td>&ldquo;Updating...&rdquo;</td></tr>
<tr><td><font color="#FF0000"><b>red</b></font></td><td>&ldquo;Error&rdquo;,
&ldquo;Disconnected&rdquo;, or a failed update: the list's last red line says why</td></tr>
</table>
<p>The list marks each line with an image: a blue circle for information, a yellow triangle for a
warning, a red circle with a cross for an error.</p>

<h2>A phone without its IMEI</h2>
<p>When the update finds that the phone's IMEI was erased, Quiltor asks &ldquo;IMEI missing&rdquo;.
<b>YES</b> opens a file dialog for the backup file written by an earlier update, named after the IMEI
(&ldquo;yourIMEInumber.brt&rdquo;); a name typed without an extension gets &ldquo;.brt&rdquo;.
<b>NO</b> goes on without it.</p>

<h2>Help and about</h2>
<p><b>?</b> and F1 open this manual, &ldquo;3gdovrelfu2_manual.pdf&rdquo; in the work folder. The
dialog's context menu holds &ldquo;About Quiltor...&rdquo;.</p>
)";

}  // namespace

int main(int argc, char** argv) {
    // Must exist before any text is laid out or painted, as Qt's fonts depend on it. It also takes
    // Qt's own options out of argc and argv, so the count below sees only this program's
    // arguments: "-platform offscreen out.pdf" leaves argc at 2.
    QGuiApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fputs("usage: quiltor_manual OUTPUT.pdf [PREVIEW_FOLDER]\n", stderr);
        return 2;
    }
    // Arguments arrive in the locale's 8-bit encoding, unlike the manual's text, which is read as
    // UTF-8.
    QPdfWriter writer(QString::fromLocal8Bit(argv[1]));
    writer.setTitle("Quiltor manual");
    writer.setCreator("quiltor_manual");
    // The margins are in points, the default unit of QPageLayout: 18 of 72 to the inch is a
    // quarter inch on each side. The layout has to be set before printing, which takes its page
    // size from the writer.
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(18, 18, 18, 18)));
    QTextDocument document;
    document.setHtml(QString::fromUtf8(kManual));
    // No page size was set on this document, so print() breaks it into pages to fit the writer.
    document.print(&writer);
    std::printf("wrote %s\n", argv[1]);
    if (argc == 3) {
        // Each page at 96 dpi, laid out as the printed pages are.
        const QSizeF page = QPageSize(QPageSize::A4).sizePoints() * (96.0 / 72.0);
        QTextDocument preview;
        preview.setHtml(QString::fromUtf8(kManual));
        // Without a page size the text would be one endless page. A4 is 595 x 842 points, here
        // about 793.3 x 1122.7 pixels.
        preview.setPageSize(page);
        // Makes missing parent folders too and accepts one that exists; saving an image creates no
        // folder.
        QDir().mkpath(QString::fromLocal8Bit(argv[2]));
        for (int i = 0; i < preview.pageCount(); ++i) {
            // The picture's size is rounded to whole pixels, 793 x 1123, while the offsets below
            // keep the fraction, so later pages do not drift.
            QImage image(page.toSize(), QImage::Format_RGB32);
            // A new QImage holds uninitialised memory, and the text paints no paper behind itself.
            image.fill(Qt::white);
            QPainter painter(&image);
            // The pages lie below one another in a single tall document. Moving up by i page
            // heights brings page i to the picture's top: for i = 2, about 2245.3 pixels.
            painter.translate(0, -i * page.height());
            // The rectangle is in the document's coordinates and clips the drawing to this page
            // alone.
            preview.drawContents(&painter, QRectF(QPointF(0, i * page.height()), page));
            // Painting has to be finished before the image is saved, and the painter would
            // otherwise live until the end of the loop body.
            painter.end();
            // Pages count from 0 here but from 1 in the file names, so the first is page1.png.
            const QString path = QDir(QString::fromLocal8Bit(argv[2])).filePath(QString("page%1.png").arg(i + 1));
            image.save(path);
            std::printf("wrote %s\n", qPrintable(path));
        }
    }
    return 0;
}
