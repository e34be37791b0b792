// Times encoding_rs's Shift_JIS decoder (the WHATWG one, which is code page 932) to UTF-8 over
// each text named on the command line, converted whole again and again for at least half a
// second after a warm-up; prints the median of five such runs as "name MB/s", input bytes.
use std::time::{Duration, Instant};

fn rate(bytes: &[u8], out: &mut Vec<u8>) -> f64 {
    let mut decoder;
    let mut count = 0u64;
    let mut sink = 0u64;
    let start = Instant::now();
    while start.elapsed() < Duration::from_millis(500) {
        decoder = encoding_rs::SHIFT_JIS.new_decoder_without_bom_handling();
        let (_, read, written, _) = decoder.decode_to_utf8(bytes, out, true);
        assert_eq!(read, bytes.len());
        // Read back through a volatile load, so that the conversion is not optimised away.
        sink = sink.wrapping_add(unsafe { std::ptr::read_volatile(&out[written / 2]) } as u64);
        count += 1;
    }
    if sink == u64::MAX {
        println!();
    }
    (bytes.len() as f64 * count as f64) / start.elapsed().as_secs_f64() / 1e6
}

fn main() {
    for path in std::env::args().skip(1) {
        let bytes = std::fs::read(&path).expect("cannot read the text");
        let mut out = vec![0u8; bytes.len() * 3 + 64];
        rate(&bytes, &mut out);
        let mut rates: Vec<f64> = (0..5).map(|_| rate(&bytes, &mut out)).collect();
        rates.sort_by(|a, b| a.partial_cmp(b).unwrap());
        let name = std::path::Path::new(&path).file_name().unwrap().to_string_lossy().into_owned();
        println!("{} {:.0}", name, rates[2]);
    }
}
